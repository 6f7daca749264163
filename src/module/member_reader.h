// Archive.open: one stored file as a stream. The C part is a reader object
// over FileReader (readinto, read, seek, tell, close), each read run
// without the interpreter lock and calls from several threads taking turns;
// the stream users see is plom_stream's MemberStream, an io.BufferedIOBase
// around it.
#pragma once

#include <memory>
#include <string_view>

#include "format/container.h"
#include "module/python_api.h"
#include "module/python_source.h"

namespace plom::module {

// A new MemberStream over the file stored under `path` (or that a symbolic
// link's path leads to: find_file_through_link), which keeps `archive`
// alive; RuntimeError "File not found in archive: {path}" or why a link
// leads to no file. Calls
// made from inside `source_calls` (null for a mapped archive) are refused.
PyObject* open_member(std::shared_ptr<MappedArchive> archive, std::shared_ptr<const SourceCalls> source_calls,
                      std::string_view path);

}  // namespace plom::module
