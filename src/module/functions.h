// The five module functions: pack, get, list, extract, info.
#pragma once

#include <span>

#include "module/python_api.h"

namespace plom::module {

// Their method definitions in registration order; static storage, as the
// function objects made from them keep pointing at them.
std::span<PyMethodDef> module_functions();

}  // namespace plom::module
