/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The module's exception classes, and failures raised as them. */
#include "errors.h"

namespace zkpy {

Errors &errors()
{
    static Errors e;
    return e;
}

void fail(PyObject *type, const std::string &message)
{
    throw Failure{type, message, -1, {}};
}

} // namespace zkpy
