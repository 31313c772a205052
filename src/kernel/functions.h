/*
 * Declares the method-table entries of encode_mask and entry_id_hex for the module's registration.
 */
#pragma once

#include "kernel/py.h"

namespace veltra::py {

extern PyMethodDef kEncodeMaskDef;
extern PyMethodDef kEntryIdHexDef;

}  // namespace veltra::py
