// plom.EntryInfo: one entry of an archive's tree as a read-only record, a
// struct sequence like os.stat_result, made from the core's EntryListing.
#pragma once

#include <vector>

#include "module/python_api.h"
#include "read/listing.h"

namespace plom::module {

// The type, made on first use and kept for the process; null with the
// exception set if it cannot be made.
PyObject* entry_info_type();

// A new EntryInfo, or a list of them in order; null with the exception set.
PyObject* entry_info(const EntryListing& entry);
PyObject* entry_info_list(const std::vector<EntryListing>& entries);

}  // namespace plom::module
