import asyncio

import pytest

import _morvenic

# Every exception type of the module, in registration order.
EXCEPTION_NAMES = [
    "UnsupportedPythonType",
    "IncorrectMorvenicPathError",
    "AuthenticationError",
    "BadRequestError",
    "AuthorizationError",
    "NotFoundError",
    "AgreementError",
    "AgreementNotAcceptedError",
    "NotLoggedInAgreementError",
    "PermissionDeniedError",
    "StorageProviderMissingError",
    "JSONKeyNotFound",
    "JSONIndexNotFound",
    "HTTPRequestFailedError",
    "HTTPBodyIsMissingError",
    "HTTPBodyIsNotJSONError",
    "InvalidURIError",
    "GcsStorageProviderFailed",
    "ExpiredTokenError",
    "StorageAccessDenied",
    "StorageKeyNotFound",
    "StorageKeyAlreadyExists",
    "StorageNetworkConnectionError",
    "StorageInternalError",
    "InvalidType",
    "InvalidTypeDimensions",
    "FormatNotSupportedError",
    "UnevenColumnsError",
    "UnevenUpdateError",
    "ColumnMissingAppendValueError",
    "ColumnAlreadyExistsError",
    "InvalidColumnValueError",
    "InvalidCredsKeyAssignmentError",
    "CredsKeyAlreadyAssignedError",
    "DatasetUnavailableError",
    "ReadOnlyDatasetModificationError",
    "BranchNotFoundError",
    "BranchExistsError",
    "CannotRenameMainBranchError",
    "CannotDeleteMainBranchError",
    "TagNotFoundError",
    "TagExistsError",
    "PushError",
    "InvalidIndexCreationError",
    "IndexAlreadyExistsError",
    "DimensionsMismatchError",
    "ColumnDoesNotExistError",
    "UnknownStringType",
    "InvalidTypeAndFormatPair",
    "InvalidLinkType",
    "EmptyColumnNameError",
    "LogExistsError",
    "LogNotexistsError",
    "WriteFailedError",
    "VersionNotFoundError",
    "UnknownFormat",
    "InvalidChunkStrategyType",
    "InvalidSequenceOfSequence",
    "UnknownType",
    "InvalidTextType",
    "UnsupportedSampleCompression",
    "UnsupportedChunkCompression",
    "InvalidImageCompression",
    "InvalidTextCompression",
    "InvalidSegmentMaskCompression",
    "InvalidMedicalCompression",
    "UnexpectedMedicalTypeInputData",
    "UnexpectedInputDataForDicomColumn",
    "InvalidBinaryMaskCompression",
    "UnknownBoundingBoxCoordinateFormat",
    "UnknownBoundingBoxPixelFormat",
    "InvalidPolygonShapeError",
    "InvalidLinkDataError",
    "EmbeddingSizeMismatch",
    "UnspecifiedDtype",
    "DimensionsMismatch",
    "ShapeIndexOutOfChunk",
    "BytePositionIndexOutOfChunk",
    "WrongSampleCompression",
    "DtypeMismatch",
    "TensorAlreadyExists",
    "CanNotCreateTensorWithProvidedCompressions",
    "WrongChunkCompression",
]


def test_every_type_is_a_module_attribute_named_after_the_module():
    # No exception type of the module is missing from the list, nor any
    # listed one from the module.
    defined = {name for name, value in vars(_morvenic).items()
               if isinstance(value, type) and issubclass(value, BaseException)}
    assert defined == set(EXCEPTION_NAMES)
    for name in EXCEPTION_NAMES:
        kind = getattr(_morvenic, name)
        assert isinstance(kind, type), name
        assert kind.__module__ == _morvenic.__name__, (name, kind.__module__)
        assert kind.__qualname__ == name


def test_types_derive_from_exception_alone_and_form_a_flat_family():
    kinds = [getattr(_morvenic, name) for name in EXCEPTION_NAMES]
    for kind in kinds:
        assert kind.__bases__ == (Exception,), (kind, kind.__bases__)
        related = [other.__name__ for other in kinds if other is not kind and issubclass(kind, other)]
        assert not related, (kind.__name__, related)


@pytest.mark.parametrize("name", ["LogNotexistsError", "JSONKeyNotFound", "JSONIndexNotFound",
                                  "DimensionsMismatchError", "DimensionsMismatch"])
def test_names_of_unusual_form_are_exact(name):
    assert name in dir(_morvenic)


def test_python_code_raises_catches_and_subclasses_the_types():
    class MyBranchError(_morvenic.BranchNotFoundError):
        pass

    with pytest.raises(_morvenic.BranchNotFoundError) as raised:
        raise MyBranchError("Branch 'dev' not found")
    assert str(raised.value) == "Branch 'dev' not found"
    # Flat: the agreement types do not catch one another.
    with pytest.raises(_morvenic.AgreementNotAcceptedError):
        try:
            raise _morvenic.AgreementNotAcceptedError("not accepted")
        except (_morvenic.AgreementError, _morvenic.AuthorizationError):
            pytest.fail("caught by an unrelated type")


def raised_by(call):
    try:
        call()
    except Exception as error:
        return error
    pytest.fail("nothing raised")


def awaited_error(make_future):
    async def await_it():
        return await make_future()
    return raised_by(lambda: asyncio.run(await_it()))


def test_native_errors_surface_as_their_mapped_types_with_the_native_text(tmp_path):
    missing = f"file://{tmp_path}/none"
    text = f"Dataset does not exist at path '{tmp_path}/none/'"
    for call in (lambda: _morvenic.open(missing), lambda: _morvenic.open_async(missing).result()):
        error = raised_by(call)
        assert type(error) is _morvenic.LogNotexistsError
        assert str(error) == text
    # Awaited, the same failure is a RuntimeError carrying the same text.
    error = awaited_error(lambda: _morvenic.open_async(missing))
    assert type(error) is RuntimeError and str(error) == text

    _morvenic.create(f"file://{tmp_path}/made")
    error = raised_by(lambda: _morvenic.create(f"file://{tmp_path}/made"))
    assert type(error) is _morvenic.LogExistsError
    assert str(error) == f"Dataset already exists at path '{tmp_path}/made/'"


def test_a_missing_storage_key_is_a_key_error_and_not_storage_key_not_found(tmp_path):
    reader = _morvenic.storage.Reader(f"file://{tmp_path}")
    for call in (lambda: reader.get("absent"), lambda: reader.get_async("absent").result()):
        error = raised_by(call)
        assert type(error) is KeyError
        assert not isinstance(error, _morvenic.StorageKeyNotFound)
        assert error.args == ("Key not found: absent ",)
    error = awaited_error(lambda: reader.get_async("absent"))
    assert type(error) is RuntimeError and str(error) == "Key not found: absent "



def awaited_error_of(future):
    async def await_it():
        return await future
    asyncio.run(await_it())


# A name given as bytes that are not UTF-8 still names itself in the error,
# with the undecodable byte written as an escape.
@pytest.mark.parametrize("call, expected_type, text", [
    (lambda ds, root: ds[b"\xffid"], _morvenic.ColumnDoesNotExistError, "Column '\\xffid' does not exist"),
    (lambda ds, root: ds.query("SELECT id")[b"\xffid"], _morvenic.ColumnDoesNotExistError, "Column '\\xffid' does not exist"),
    (lambda ds, root: ds[0][b"\xffid"], _morvenic.ColumnDoesNotExistError, "Column '\\xffid' does not exist"),
    (lambda ds, root: ds[0].get_bytes_async(b"\xffid").result(), _morvenic.ColumnDoesNotExistError,
     "Column '\\xffid' does not exist"),
    (lambda ds, root: awaited_error_of(ds[0].get_bytes_async(b"\xffid")), RuntimeError,
     "Column '\\xffid' does not exist"),
    (lambda ds, root: _morvenic.storage.Reader(f"file://{root}").get(b"\xffk"), KeyError, "Key not found: \\xffk "),
], ids=["dataset column", "view column", "row cell", "row bytes future", "awaited row bytes", "storage key"])
def test_errors_naming_undecodable_bytes_keep_their_message(tmp_path, call, expected_type, text):
    ds = _morvenic.create(f"file://{tmp_path}/one", schema={"id": "int64"})
    ds.append({"id": [1]})
    ds.commit("one row")
    error = raised_by(lambda: call(ds, tmp_path))
    assert type(error) is expected_type
    assert error.args == (text,)
