/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the picture copy's chooser learns outside the CPU's feature bits: the
 * size of the last-level cache from the kernel's cache topology (sysfs, the
 * same on x86-64 and AArch64), which places the streaming threshold, and the
 * user's setting ZKPCIV_FRAME_COPY. Plain reads into fixed buffers: nothing
 * here allocates, and each is done once per process by the chooser.
 */
#include "frame_copy.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zk {

namespace {

/* The first line of a small file into pszBuf (without its line end); false when it
 * cannot be read. */
bool ReadLine(const char *pszPath, char *pszBuf, size_t uLen)
{
    const int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, pszBuf, uLen - 1);
    close(fd);
    if (n <= 0)
        return false;
    pszBuf[n] = '\0';
    pszBuf[std::strcspn(pszBuf, "\n")] = '\0';
    return true;
}

/* pszDir "/" pszIndex "/" pszName into pszPath; false when it does not fit. */
bool JoinPath(char *pszPath, size_t uLen, const char *pszDir, unsigned uIndex, const char *pszName)
{
    char szIndex[16];
    size_t uAt = 0;
    auto put = [&](const char *p) {
        const size_t n = std::strlen(p);
        if (uAt + n >= uLen)
            return false;
        std::memcpy(pszPath + uAt, p, n + 1);
        uAt += n;
        return true;
    };
    /* index0 .. index99 */
    std::memcpy(szIndex, "/index", 6);
    size_t k = 6;
    if (uIndex >= 10)
        szIndex[k++] = static_cast<char>('0' + uIndex / 10);
    szIndex[k++] = static_cast<char>('0' + uIndex % 10);
    szIndex[k++] = '/';
    szIndex[k] = '\0';
    return put(pszDir) && put(szIndex) && put(pszName);
}

/* "32768K", "8M", "1G" or plain bytes; 0 when it is none of them. */
uint64_t ParseCacheSize(const char *psz)
{
    uint64_t v = 0;
    const char *p = psz;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (UINT64_MAX - 9) / 10)
            return 0;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == psz)
        return 0;
    uint64_t u64Unit = 1;
    switch (*p) {
    case '\0': break;
    case 'K':
        u64Unit = 1ull << 10;
        p++;
        break;
    case 'M':
        u64Unit = 1ull << 20;
        p++;
        break;
    case 'G':
        u64Unit = 1ull << 30;
        p++;
        break;
    default: return 0;
    }
    if (*p != '\0' || v > UINT64_MAX / u64Unit)
        return 0;
    return v * u64Unit;
}

bool IsSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == ':';
}

} // namespace

uint64_t LastLevelCacheBytes(const char *pszCacheDir)
{
    constexpr unsigned kMaxIndex = 32;
    uint64_t u64Best = 0;
    long s64BestLevel = -1;
    for (unsigned i = 0; i < kMaxIndex; i++) {
        char szPath[512], szLevel[32], szType[32], szSize[32];
        if (!JoinPath(szPath, sizeof szPath, pszCacheDir, i, "level") || !ReadLine(szPath, szLevel, sizeof szLevel))
            break; /* the indices are numbered without gaps */
        if (!JoinPath(szPath, sizeof szPath, pszCacheDir, i, "type") || !ReadLine(szPath, szType, sizeof szType) ||
            !JoinPath(szPath, sizeof szPath, pszCacheDir, i, "size") || !ReadLine(szPath, szSize, sizeof szSize))
            continue;
        /* An instruction cache holds no picture. */
        if (std::strcmp(szType, "Data") != 0 && std::strcmp(szType, "Unified") != 0)
            continue;
        const uint64_t u64Size = ParseCacheSize(szSize);
        const long s64Level = static_cast<long>(ParseCacheSize(szLevel));
        if (u64Size == 0 || s64Level <= 0)
            continue;
        if (s64Level > s64BestLevel || (s64Level == s64BestLevel && u64Size > u64Best)) {
            s64BestLevel = s64Level;
            u64Best = u64Size;
        }
    }
    return u64Best;
}

uint64_t MachineLastLevelCacheBytes()
{
    static const uint64_t u64Bytes = LastLevelCacheBytes("/sys/devices/system/cpu/cpu0/cache");
    return u64Bytes;
}

uint64_t FrameStreamMinForCache(uint64_t u64CacheBytes)
{
    /* The source, the destination and the consumer's output, each the picture's size,
     * against the whole cache. */
    return u64CacheBytes == 0 ? kFrameStreamFallbackBytes : u64CacheBytes / 3;
}

FRAME_COPY_SETTING_S ParseFrameCopySetting(const char *pszText)
{
    FRAME_COPY_SETTING_S stSet = {~0u, 0, false, 0};
    if (pszText == NULL)
        return stSet;
    static const struct {
        const char *pszWord;
        uint32_t u32Masks; /* features taken away */
        int8_t s8Stream;
        bool bShow;
    } kWords[] = {
        {"noavx2", kFrameCpuAvx2, 0, false}, {"noerms", kFrameCpuErms, 0, false},
        {"nosse2", kFrameCpuSse2, 0, false}, {"noneon", kFrameCpuNeon, 0, false},
        {"portable", ~0u, 0, false},         {"stream", 0, 1, false},
        {"nostream", 0, -1, false},          {"show", 0, 0, true},
    };
    const char *p = pszText;
    while (*p != '\0') {
        while (IsSeparator(*p))
            p++;
        const char *pEnd = p;
        while (*pEnd != '\0' && !IsSeparator(*pEnd))
            pEnd++;
        if (pEnd == p)
            break;
        const size_t uLen = static_cast<size_t>(pEnd - p);
        bool bKnown = false;
        for (const auto &w : kWords) {
            if (std::strlen(w.pszWord) != uLen || std::strncmp(w.pszWord, p, uLen) != 0)
                continue;
            bKnown = true;
            stSet.u32CpuMask &= ~w.u32Masks;
            if (w.s8Stream != 0)
                stSet.s8Stream = w.s8Stream; /* the last one holds */
            stSet.bShow = stSet.bShow || w.bShow;
        }
        if (!bKnown)
            stSet.u32Unknown++;
        p = pEnd;
    }
    return stSet;
}

} // namespace zk
