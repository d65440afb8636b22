/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program that says, as the Python module does, why it has no slave chip: the
 * sentence from its own command line as the kernel has it (the core's C
 * interface, from C). */
#include <stdio.h>

#include <zkfront/devices.h>

int main(void)
{
    zkfront_devices d;
    char sentence[8192];
    zkfront_check_devices(NULL, 0, NULL, &d);
    zkfront_devices_sentence(&d, sentence, sizeof sentence);
    puts(sentence);
    return d.missing > 0 ? 1 : 0;
}
