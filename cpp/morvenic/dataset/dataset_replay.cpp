// What each dataset-level operation does to a dataset view during a replay.
// A refresh replays the whole `_meta` history onto the branch objects made
// by the earlier replays, so every operation here tolerates meeting its own
// earlier effect. The dataset-wide values go into the `dataset_fields` the
// running replay builds, and branch changes into its `branch_table`; a tag
// that other threads may hold is replaced, never changed in place.

#include "base/random.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic {

namespace {

constexpr std::string_view id_alphabet = "0123456789abcdef";
constexpr std::size_t id_length = 32;
constexpr std::string_view link_holder_name = "__link_holder__";

std::string_view branch_key_or_main(const std::string& key)
{
    return key.empty() ? std::string_view("main") : std::string_view(key);
}

// `branch_not_found_exception` when the table has no branch for `key`.
std::shared_ptr<branch> find_replayed_branch(const branch_table& table, std::string_view key)
{
    auto found = impl::lookup_branch(table, key);
    if (!found) {
        throw branch_not_found_exception(key);
    }
    return found;
}

} // namespace

void dataset_view::set_id(const impl::set_id_op& op, const morvlog::commit&)
{
    replaying_->id = op.id;
}

void dataset_view::set_name(const impl::set_name_op& op, const morvlog::commit&)
{
    replaying_->name = op.name;
}

void dataset_view::set_description(const impl::set_description_op& op, const morvlog::commit&)
{
    replaying_->description = op.description;
}

void dataset_view::set_created_time(const impl::set_created_time_op& op, const morvlog::commit&)
{
    replaying_->created_time = op.createdTime;
}

void dataset_view::set_min_reader(const impl::set_min_reader_op& op, const morvlog::commit&)
{
    replaying_->min_reader_version = op.minReader;
}

void dataset_view::set_min_writer(const impl::set_min_writer_op& op, const morvlog::commit&)
{
    replaying_->min_writer_version = op.minWriter;
}

void dataset_view::create_branch(const impl::create_branch_op& op, const morvlog::commit& c)
{
    auto& live = replaying_branches_->live;
    const auto stamp = impl::commit_time_seconds(c);
    replayed_ids_.insert(op.id);
    if (const auto present = live.find(op.id); present != live.end()) {
        present->second->set_created_time(stamp);
        return;
    }
    std::optional<branch::parent_at_version> parent;
    if (op.parent) {
        parent = branch::parent_at_version{live.at(op.parent->first), op.parent->second};
    }
    auto made = std::make_shared<branch>(op.id, op.name, stamp, std::move(parent), weak_from_this());
    live.emplace(op.id, std::move(made));
}

void dataset_view::rename_branch(const impl::rename_branch_op& op, const morvlog::commit&)
{
    if (auto found = impl::lookup_branch(*replaying_branches_, op.id)) {
        found->set_name(op.name);
    }
}

void dataset_view::delete_branch(const impl::delete_branch_op& op, const morvlog::commit&)
{
    auto& live = replaying_branches_->live;
    const auto it = live.find(op.id);
    if (it == live.end()) {
        return;
    }
    auto removed = std::move(it->second);
    live.erase(it);
    removed->detach();
    // A refresh makes the branch again before it meets this deletion; the
    // object kept from the first replay already stands for it.
    if (deleted_ids_.insert(op.id).second) {
        replaying_branches_->deleted.push_back(std::move(removed));
    }
}

void dataset_view::merge_branch(const impl::merge_branch_op& op, const morvlog::commit&)
{
    const auto& source = replaying_branches_->live.at(op.source.branch);
    const auto& destination = replaying_branches_->live.at(op.destination.branch);
    branch::reference_version(source, op.source.version);
    if (destination->merge_snapshot(op.destination.version)) {
        return;
    }
    destination->add_merge(op.destination.version, source, op.source.version);
}

void dataset_view::create_tag(const impl::create_tag_op& op, const morvlog::commit& c)
{
    const auto holder = find_replayed_branch(*replaying_branches_, branch_key_or_main(op.branch_id));
    if (holder->find_tag(op.id)) {
        return;
    }
    auto made = std::make_shared<tag>();
    made->id = op.id;
    made->name = op.name;
    made->branch_id = holder->id();
    made->version = op.version;
    made->message = op.message;
    made->created_time = impl::commit_time_seconds(c);
    made->owner = weak_from_this();
    made->query = op.selection;
    made->query_string = op.queryString;
    made->dialect = op.dialect;
    made->source = op.source;
    holder->add_tag(std::move(made));
}

void dataset_view::rename_tag(const impl::rename_tag_op& op, const morvlog::commit&)
{
    const auto found = impl::search_tag(*replaying_branches_, op.id);
    if (!found) {
        throw tag_not_found_exception(op.id);
    }
    if (found->name == op.name) {
        return;
    }
    auto renamed = std::make_shared<tag>(*found);
    renamed->name = op.name;
    find_replayed_branch(*replaying_branches_, renamed->branch_id)->add_tag(std::move(renamed));
}

void dataset_view::delete_tag(const impl::delete_tag_op& op, const morvlog::commit&)
{
    find_replayed_branch(*replaying_branches_, branch_key_or_main(op.branch_id))->remove_tag(op.id);
}

void dataset_view::link_tag(const impl::link_tag_op& op, const morvlog::commit& c)
{
    const auto stamp = impl::commit_time_seconds(c);
    // One holder per link tag id for the life of the view: a refresh finds
    // it again rather than adding a holder per replay.
    auto [recorded, fresh] = link_holder_ids_.try_emplace(op.id);
    if (fresh) {
        recorded->second = base::random_string(id_length, id_alphabet);
    }
    const auto& holder_id = recorded->second;
    replayed_ids_.insert(holder_id);
    auto& live = replaying_branches_->live;
    std::shared_ptr<branch> holder;
    if (const auto present = live.find(holder_id); present != live.end()) {
        holder = present->second;
        holder->set_created_time(stamp);
    } else {
        holder =
            std::make_shared<branch>(holder_id, std::string(link_holder_name), stamp, std::nullopt, weak_from_this());
        live.emplace(holder_id, holder);
    }
    if (holder->find_tag(op.id)) {
        return;
    }
    auto made = std::make_shared<tag>();
    made->id = op.id;
    made->name = op.name;
    made->branch_id = holder_id;
    made->message = "Link to " + op.target;
    made->created_time = stamp;
    made->link = op.target;
    made->owner = weak_from_this();
    holder->add_tag(std::move(made));
}

void dataset_view::set_metadata(const impl::set_metadata_op& op, const morvlog::commit&)
{
    set_metadata_entries(op.data);
}

void dataset_view::set_metadata_v2(const impl::set_metadata_op_v2& op, const morvlog::commit&)
{
    set_metadata_entries(op.data);
}

void dataset_view::set_metadata_entries(const impl::metadata_map& entries)
{
    for (const auto& [key, value] : entries) {
        replaying_->metadata.insert_or_assign(key, value);
    }
}

} // namespace morvenic
