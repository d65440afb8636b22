/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Two texts compared in a time that depends on their length alone, for
 * passwords, digests and nonces: a peer learns nothing from how soon a wrong
 * one is refused.
 */
#ifndef ZK_SERVE_SAME_TEXT_H
#define ZK_SERVE_SAME_TEXT_H

#include <string>

namespace zkserve {

inline bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace zkserve

#endif
