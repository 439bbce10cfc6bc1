#pragma once
// The tools offered to the model: their names, French descriptions and parameter schemas are the
// program's contract with the model and are sent unchanged with every model call.
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"

namespace orvel {

inline constexpr int MAX_BATCH_PATHS = 25;

// {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}.
SortedJson path_schema();
// The whole definition of `write_office_file`.
ToolDefinition write_office_file_schema();

// The five tools that change files: write_file, edit_file, create_directory, move_file,
// write_office_file (exact names; no catalogue offers edit_file, but every write rule lists it).
bool is_write_tool(std::string_view name);
// False for a definition whose function name is a write tool; true otherwise, also for a
// definition without a function object or without a text name.
bool allowed_in_read_only(const ToolDefinition& definition);

// The ten tools of a project folder, in catalogue order (list_directory ... write_office_file).
std::vector<ToolDefinition> folder_tools();
// search_web, read_web_page.
std::vector<ToolDefinition> web_tools();
ToolDefinition read_files_batch_tool();
ToolDefinition search_project_documents_tool();

// What decides a project's catalogue.
struct CatalogueShape {
    bool has_folder = false;
    bool documents_searchable = false;  // an indexing runs, or the index holds passages
    bool read_only = false;             // drop the write tools
};
// The catalogue: folder tools, web tools, then read_files_batch and search_project_documents
// with a folder; write tools removed (order kept) when read-only.
std::vector<ToolDefinition> catalogue_tools(const CatalogueShape& shape);

// The function name of a definition, or an empty text when it has none.
std::string tool_name(const ToolDefinition& definition);

}  // namespace orvel
