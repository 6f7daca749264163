// Archive._fetch_ahead: for a reader that goes through many files of a
// remote archive in a known order over many calls (plom_batch's iter_files,
// a get_many per run of files), one plan that fetches the blocks of all of
// them ahead, so that each call finds its ranges on their way instead of
// waiting a round trip of its own.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "format/container.h"
#include "module/python_api.h"

namespace plom::module {

// An object whose done_before(count) says that the files before `count` of
// `paths` are read, so that their ranges can go and later ones start; the
// plan is given up with the object. Paths that name no stored file are
// left out of the plan and of the count. None for a mapped archive, or when nothing is left to
// fetch. Keeps `archive` alive.
PyObject* fetch_files_ahead_object(std::shared_ptr<MappedArchive> archive, std::span<const std::string> paths);

}  // namespace plom::module
