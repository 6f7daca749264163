// The five module functions, pack, get, list, extract and info, and the
// private one that unpickling an Archive calls.
#pragma once

#include <span>

#include "module/python_api.h"

namespace plom::module {

// Their method definitions in registration order; static storage, as the
// function objects made from them keep pointing at them.
std::span<PyMethodDef> module_functions();
// Module attributes left out of __all__.
std::span<PyMethodDef> private_module_functions();

}  // namespace plom::module
