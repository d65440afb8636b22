/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The missing-device check on the front ends' core, raised as NoChip. */
#include "devices.h"

#include <zkfront/devices.h>

#include <string>

#include "errors.h"

namespace zkpy {

void require_devices()
{
    zkfront_devices d;
    // The process's own command line, so that the line runs the very program (python3 -c CODE too).
    if (zkfront_check_devices(nullptr, 0, nullptr, &d) == 0)
        return;
    char sentence[sizeof d.run_line + sizeof d.missing_text + 256];
    zkfront_devices_sentence(&d, sentence, sizeof sentence);
    fail(errors().no_chip, sentence);
}

} // namespace zkpy
