// The one way this module includes the interpreter's API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
