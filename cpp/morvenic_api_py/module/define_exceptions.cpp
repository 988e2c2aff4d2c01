/*
 * Gives native C++ errors their Python exception types. A constant table pairs each Python name
 * with an instantiation of one function template, and `define_exceptions` walks it from top to
 * bottom, so the order of the rows is also the order of registration. pybind11 asks the newest
 * translator first, which turns the walk into a priority list read backwards: the key error
 * translator, then the last row up to the first, then the runtime error translator. Moving a row
 * therefore can change which Python type a native error becomes.
 */
#include "morvenic_api_py/module/define_exceptions.hpp"

#include <array>

#include "backend/errors.hpp"
#include "chunk_format/exception.hpp"
#include "heimdall/exceptions.hpp"
#include "http/exceptions.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvlog/log/exceptions.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/object_to_array.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/linked/platform_client.hpp"
#include "vek/format_errors.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using row_definition = void (*)(py::module_&, const char*);

// One line of the table. The native class is fixed inside the function pointer, so rows for
// unrelated C++ classes share this one plain type and fit in a single constant array. Both members
// must be set, since the loop calls `define` without a null check.
struct exception_row {
    // Points at a string literal in the table, which lives as long as the process, so the pointer
    // stays valid after registration.
    const char* python_name;
    // Holds the address of a `translated` instantiation; naming it in a row is what makes the
    // compiler generate the code for that native class.
    row_definition define;
};

// A type raised for native class `Native` and everything derived from it.
template <typename Native>
void translated(py::module_& module, const char* name)
{
    // The native class is bound at compile time and the name arrives at run time, so the compiler
    // cannot notice a name paired with the wrong class. The row "AgreementError", for instance,
    // runs this with `backend::agreement_error`, and only the table ties the two together.
    py_core::define_translated_exception<Native>(module, name);
}

// Registration order matters: a translator registered later is consulted
// first, so a class must come after every class of the table it derives
// from (the agreement errors after `authorization_error`).
constexpr std::array<exception_row, 83> exception_rows{{
    {"UnsupportedPythonType", translated<py_core::unsupported_python_type>},
    {"IncorrectMorvenicPathError", translated<backend::incorrect_vek_path_error>},
    {"AuthenticationError", translated<backend::authentication_error>},
    {"BadRequestError", translated<backend::bad_request_error>},
    {"AuthorizationError", translated<backend::authorization_error>},
    {"NotFoundError", translated<backend::not_found_error>},
    {"AgreementError", translated<backend::agreement_error>},
    {"AgreementNotAcceptedError", translated<backend::agreement_not_accepted_error>},
    {"NotLoggedInAgreementError", translated<backend::not_logged_in_agreement_error>},
    {"PermissionDeniedError", translated<backend::permission_denied_error>},
    {"StorageProviderMissingError", translated<client::storage_provider_missing_error>},
    {"JSONKeyNotFound", translated<sqx::json_key_is_not_found>},
    {"JSONIndexNotFound", translated<sqx::json_index_is_not_found>},
    {"HTTPRequestFailedError", translated<http::request_failed>},
    {"HTTPBodyIsMissingError", translated<http::body_is_missing>},
    {"HTTPBodyIsNotJSONError", translated<http::body_is_not_json>},
    {"InvalidURIError", translated<http::invalid_uri>},
    {"GcsStorageProviderFailed", translated<storage::gcs_storage_provider_failed>},
    {"ExpiredTokenError", translated<storage::expired_token_exception>},
    {"StorageAccessDenied", translated<storage::storage_access_denied>},
    {"StorageKeyNotFound", translated<storage::storage_key_not_found>},
    {"StorageKeyAlreadyExists", translated<storage::storage_key_already_exists>},
    {"StorageNetworkConnectionError", translated<storage::storage_network_connection>},
    {"StorageInternalError", translated<storage::storage_other_error>},
    {"InvalidType", translated<nd::invalid_type>},
    {"InvalidTypeDimensions", translated<nd::invalid_type_dimensions>},
    {"FormatNotSupportedError", translated<morvenic::format_not_supported_exception>},
    {"UnevenColumnsError", translated<morvenic::uneven_columns_exception>},
    {"UnevenUpdateError", translated<morvenic::uneven_update_exception>},
    {"ColumnMissingAppendValueError", translated<morvenic::column_missing_append_value_exception>},
    {"ColumnAlreadyExistsError", translated<morvenic::column_already_exists>},
    {"InvalidColumnValueError", translated<morvenic::invalid_column_value_exception>},
    {"InvalidCredsKeyAssignmentError", translated<morvenic::invalid_creds_key_assignment>},
    {"CredsKeyAlreadyAssignedError", translated<morvenic::creds_key_already_assigned>},
    {"DatasetUnavailableError", translated<morvenic::dataset_unavailable_exception>},
    {"ReadOnlyDatasetModificationError", translated<morvenic::read_only_dataset_modification_exception>},
    {"BranchNotFoundError", translated<morvenic::branch_not_found_exception>},
    {"BranchExistsError", translated<morvenic::branch_exists_exception>},
    {"CannotRenameMainBranchError", translated<morvenic::cannot_rename_main_branch_exception>},
    {"CannotDeleteMainBranchError", translated<morvenic::cannot_delete_main_branch_exception>},
    {"TagNotFoundError", translated<morvenic::tag_not_found_exception>},
    {"TagExistsError", translated<morvenic::tag_exists_exception>},
    {"PushError", translated<morvenic::push_exception>},
    {"InvalidIndexCreationError", translated<morvenic::invalid_index_creation>},
    {"IndexAlreadyExistsError", translated<morvenic::index_already_exists>},
    {"DimensionsMismatchError", translated<morvenic::dimensions_missmatch>},
    {"ColumnDoesNotExistError", translated<heimdall::column_does_not_exist>},
    {"UnknownStringType", translated<morvenic_api::unknown_string_type>},
    {"InvalidTypeAndFormatPair", translated<morvenic_api::invalid_type_and_format_pair>},
    {"InvalidLinkType", translated<morvenic_api::invalid_link_type>},
    {"EmptyColumnNameError", translated<morvenic_api::empty_column_name_exception>},
    {"LogExistsError", translated<morvlog::log_exists_exception>},
    {"LogNotexistsError", translated<morvlog::log_notexists_exception>},
    {"WriteFailedError", translated<morvlog::write_failed_exception>},
    {"VersionNotFoundError", translated<morvlog::version_not_found_exception>},
    {"UnknownFormat", translated<morvenic_core::unknown_format>},
    {"InvalidChunkStrategyType", translated<morvenic_core::invalid_chunk_strategy_type>},
    {"InvalidSequenceOfSequence", translated<morvenic_core::invalid_sequence_of_sequence>},
    {"UnknownType", translated<morvenic_core::unknown_type_kind>},
    {"InvalidTextType", translated<morvenic_core::invalid_text_type>},
    {"UnsupportedSampleCompression", translated<morvenic_core::unsupported_sample_compression>},
    {"UnsupportedChunkCompression", translated<morvenic_core::unsupported_chunk_compression>},
    {"InvalidImageCompression", translated<morvenic_core::invalid_image_compression>},
    {"InvalidTextCompression", translated<morvenic_core::invalid_text_compression>},
    {"InvalidSegmentMaskCompression", translated<morvenic_core::invalid_segment_mask_compression>},
    {"InvalidMedicalCompression", translated<morvenic_core::invalid_medical_compression>},
    {"UnexpectedMedicalTypeInputData", translated<morvenic_core::unexpected_medical_type_input_data>},
    {"UnexpectedInputDataForDicomColumn", translated<morvenic_core::unexpected_input_data_for_dicom_column>},
    {"InvalidBinaryMaskCompression", translated<morvenic_core::invalid_binary_mask_compression>},
    {"UnknownBoundingBoxCoordinateFormat", translated<morvenic_core::unknown_bbox_type>},
    {"UnknownBoundingBoxPixelFormat", translated<morvenic_core::unknown_bbox_type_pixel_format>},
    {"InvalidPolygonShapeError", translated<morvenic_core::invalid_polygon_shape>},
    {"InvalidLinkDataError", translated<morvenic_core::invalid_link_data>},
    {"EmbeddingSizeMismatch", translated<morvenic_core::embedding_size_mismatch>},
    {"UnspecifiedDtype", translated<chunk_format::unspecified_dtype>},
    {"DimensionsMismatch", translated<chunk_format::dimensions_mismatch>},
    {"ShapeIndexOutOfChunk", translated<chunk_format::shape_index_out_of_chunk>},
    {"BytePositionIndexOutOfChunk", translated<chunk_format::byte_position_index_out_of_chunk>},
    {"WrongSampleCompression", translated<chunk_format::wrong_sample_compression>},
    {"DtypeMismatch", translated<vek_format::dtype_mismatch>},
    {"TensorAlreadyExists", translated<vek_format::tensor_already_exists>},
    {"CanNotCreateTensorWithProvidedCompressions",
     translated<vek_format::can_not_create_tensor_with_provided_compressions>},
    {"WrongChunkCompression", translated<vek_format::wrong_chunk_compression>},
}};

} // namespace

// Registers from the most general translator to the most specific one. For example, a thrown
// `agreement_not_accepted_error` is offered to the key error translator, then to the rows from the
// bottom of the table upwards, and reaches its own row before that of its base
// `authorization_error`. With the two rows swapped, the base would claim it first and Python would
// see "AuthorizationError".
void define_exceptions(py::module_& module)
{
    // First, so it is consulted last: what no row claims.
    py_core::register_runtime_error_translator();
    // Must run forwards, as the order of the rows carries the priority. The array's size is
    // written by hand: a row added without raising it does not compile, while a size above the
    // number of rows leaves zero-filled entries at the end, whose null `define` would be called
    // here. Change the size together with the rows.
    for (const auto& row : exception_rows) {
        // An exception from this call leaves the function at once: the later rows and the key
        // error translator are then not registered, and the module body fails with it.
        row.define(module, row.python_name);
    }
    // Last, so it is consulted first: a missing key is always a `KeyError`.
    py_core::register_key_error_translator();
}

} // namespace morvenic_api_py
