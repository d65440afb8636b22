/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The environment settings a front end reads, by the names the launchers give
 * them (launch/zklaunch/env.h names every one): zkfront::env::kBoardEmulator and
 * the others. C++ only; the core's C functions read what they need themselves.
 */
#ifndef ZKFRONT_ENV_H
#define ZKFRONT_ENV_H

#include "zklaunch/env.h"

namespace zkfront {
namespace env = zklaunch::env;
} // namespace zkfront

#endif
