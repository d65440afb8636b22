/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The PCIV driver interface: every function with channels across the range's
 * edges and null records, against a driver whose result the input decides per
 * request (done, interrupted in runs, failed, busy, a code of its own), and
 * the batch operations' roll-backs checked against what the driver was asked.
 * Records and address arrays are exactly as long as the call takes.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "mpi_pciv.h"

namespace {

// Bytes 0 to 199 give channels 0 to 3, so calls in one input often meet on the same channel. The
// other 56 bytes pick an edge by b % 8: 200 gives 126, 203 gives 129 and 255 gives 255.
int32_t Channel(standin::Input &in)
{
    const uint8_t b = in.U8();
    if (b < 200)
        return b % 4;
    const int32_t edges[] = {126, 127, 128, 129, -1, INT32_MIN, INT32_MAX, 255};
    return edges[b % 8];
}

// Only the byte 1 yields null, so about one record in 256 is missing. T must be a plain record,
// because the input's bytes are laid straight over the object. The caller owns the result and
// keeps it alive across the call.
template <typename T> std::unique_ptr<T> Record(standin::Input &in)
{
    if (in.U8() == 1)
        return nullptr;
    auto r = std::make_unique<T>();
    in.Bytes(r.get(), sizeof(T));
    return r;
}

// Copied rather than read through a cast pointer, as the byte array need not be aligned for 64
// bits. The caller must make sure that off + 8 bytes exist.
uint64_t U64At(const uint8_t *p, size_t off)
{
    uint64_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

void BatchMalloc(standin::Input &in)
{
    const uint32_t count = in.U8() % 24;
    const uint32_t bytes = in.U8() == 0 ? 4096 : in.U32();
    auto addrs = std::make_unique<uint64_t[]>(count ? count : 1);
    // Each entry starts with a marker that holds its own index, entry 3 being 0xA5A5A5A500000003,
    // so an entry left unwritten shows up in the comparison with the driver's addresses.
    for (uint32_t i = 0; i < count; i++)
        addrs[i] = 0xA5A5A5A500000000ull + i;
    // The log may already hold requests of earlier operations, so its length before the call marks
    // where this call's requests begin.
    const size_t from = standin::PcivLog().size();
    const int32_t ret = ZK_MPI_PCIV_Malloc(bytes, count, in.U8() == 1 ? nullptr : addrs.get());
    /* What the driver gave: the completed request 6s that answered 0, in order. */
    std::vector<uint64_t> given;
    const auto &log = standin::PcivLog();
    for (size_t i = from; i < log.size(); i++)
        if (log[i].request == PCIV_IOC_MALLOC && log[i].result == 0)
            given.push_back(U64At(log[i].out, 0));
    /* Each request 7 that was not interrupted is one buffer given back. */
    std::vector<uint64_t> freed;
    // An interrupted request is skipped because counting it along with its repeat would list one
    // buffer twice. A request that failed for another reason still counts as the one attempt for
    // its buffer.
    for (size_t i = from; i < log.size(); i++)
        if (log[i].request == PCIV_IOC_FREE && log[i].err != EINTR)
            freed.push_back(U64At(log[i].arg, 0));
    // The number of buffers is compared first because the loop below indexes given up to count.
    if (ret == 0) {
        if (given.size() != count || !freed.empty())
            standin::Fail("ZK_MPI_PCIV_Malloc succeeded without every buffer, or gave some back");
        for (uint32_t i = 0; i < count; i++)
            if (addrs[i] != given[i])
                standin::Fail("ZK_MPI_PCIV_Malloc stored another address than the driver's");
        return;
    }
    /* Every buffer obtained goes back, the last first, also past a failed give-back. */
    const std::vector<uint64_t> want(given.rbegin(), given.rend());
    // One comparison covers number, order and values: after buffers A, B, C and a failed fourth
    // request, freed must be C, B, A. If nothing was obtained, both lists are empty and match.
    if (freed != want)
        standin::Fail("the roll-back of ZK_MPI_PCIV_Malloc did not give back each buffer once, the last first");
}

// Unlike BatchMalloc, this judges a failed call by the caller's array alone: the log only tells
// how many buffers were obtained, and the give-back requests are not looked at.
void BatchMallocChn(standin::Input &in)
{
    const int32_t chn = Channel(in);
    const uint32_t count = in.U8() % 20;
    const uint32_t bytes = in.U8() == 0 ? 4096 : in.U32();
    auto addrs = std::make_unique<uint64_t[]>(count ? count : 1);
    for (uint32_t i = 0; i < count; i++)
        addrs[i] = 0xA5A5A5A500000000ull + i;
    const size_t from = standin::PcivLog().size();
    const int32_t ret = ZK_MPI_PCIV_MallocChnBuffer(chn, bytes, count, addrs.get());
    size_t obtained = 0;
    const auto &log = standin::PcivLog();
    for (size_t i = from; i < log.size(); i++)
        if (log[i].request == PCIV_IOC_MALLOC_CHN_BUF && log[i].result == 0)
            obtained++;
    if (ret == 0 && obtained != count)
        standin::Fail("ZK_MPI_PCIV_MallocChnBuffer succeeded without every buffer");
    // With count 5 and a failed third request, obtained is 2: entries 0 and 1 must be 0, while
    // entries 2 to 4 must still hold their markers.
    if (ret != 0) {
        for (size_t i = 0; i < obtained && i < count; i++)
            if (addrs[i] != 0)
                standin::Fail("a rolled-back channel buffer's entry was not cleared");
        for (size_t i = obtained; i < count; i++)
            if (addrs[i] != 0xA5A5A5A500000000ull + i)
                standin::Fail("ZK_MPI_PCIV_MallocChnBuffer wrote an entry it never obtained");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Run's result is dropped, so an input that ends in an assertion report counts as a normal
    // end. The library tables are reset once per input, not per operation, so descriptors opened
    // by one operation stay for the next.
    zkfuzz::Run(data, size, [] {
        standin::Input &in = standin::In();
        for (int op = 0; op < 40 && !in.Done(); op++) {
            switch (in.U8() % 22) {
            case 0: {
                auto r = Record<PCIV_CHN_ATTR_S>(in);
                ZK_MPI_PCIV_Create(Channel(in), r.get());
                break;
            }
            case 1: ZK_MPI_PCIV_Destroy(Channel(in)); break;
            case 2: {
                auto r = Record<PCIV_CHN_ATTR_S>(in);
                ZK_MPI_PCIV_SetAttr(Channel(in), r.get());
                break;
            }
            case 3: {
                auto r = Record<PCIV_CHN_ATTR_S>(in);
                ZK_MPI_PCIV_GetAttr(Channel(in), r.get());
                break;
            }
            case 4: ZK_MPI_PCIV_Start(Channel(in)); break;
            case 5: ZK_MPI_PCIV_Stop(Channel(in)); break;
            case 6: {
                auto task = Record<PCIV_DMA_TASK_S>(in);
                auto seg = std::make_unique<PCIV_DMA_SEG_S>();
                // The comma puts both assignments under the if. The list pointer must be replaced,
                // since Record filled it with input bytes, and the segment number stays 0 or 1
                // because seg is a single element.
                if (task)
                    task->pstSegList = in.U8() == 1 ? nullptr : seg.get(), task->u32SegNum = in.U8() % 2;
                ZK_MPI_PCIV_DmaTask(task.get());
                break;
            }
            case 7: ZK_MPI_PCIV_GetLocalId(); break;
            case 8: {
                auto r = Record<PCIV_CHIPLIST_S>(in);
                ZK_MPI_PCIV_EnumChip(r.get());
                break;
            }
            case 9: {
                auto r = Record<PCIV_BASE_WIN_S>(in);
                const int32_t chip = in.S32();
                const int32_t ret = ZK_MPI_PCIV_GetBaseWindow(chip, r.get());
                // The id must match after failed calls too; only a failure to open the device is
                // exempt. A null record leaves nothing to compare.
                if (r && ret != static_cast<int32_t>(PCIV_ERR_DEV_OPEN) && r->s32PciDevId != chip)
                    standin::Fail("ZK_MPI_PCIV_GetBaseWindow left another chip id in the record");
                break;
            }
            case 10: {
                auto r = Record<PCIV_WINVB_REC_S>(in);
                ZK_MPI_PCIV_WinVbCreate(r.get());
                break;
            }
            case 11: ZK_MPI_PCIV_WinVbDestroy(); break;
            case 12: ZK_MPI_PCIV_Show(Channel(in)); break;
            case 13: ZK_MPI_PCIV_Hide(Channel(in)); break;
            case 14: {
                auto r = Record<PCIV_PREPROC_REC_S>(in);
                ZK_MPI_PCIV_SetPreProcCfg(Channel(in), r.get());
                break;
            }
            case 15: {
                auto r = Record<PCIV_PREPROC_REC_S>(in);
                ZK_MPI_PCIV_GetPreProcCfg(Channel(in), r.get());
                break;
            }
            case 16:
            case 17: BatchMalloc(in); break;
            case 18: {
                const uint32_t count = in.U8() % 24;
                // The array is zero-initialised, so the addresses passed to the free call are all
                // 0 rather than ones obtained earlier.
                auto addrs = std::make_unique<uint64_t[]>(count ? count : 1);
                ZK_MPI_PCIV_Free(count, in.U8() == 1 ? nullptr : addrs.get());
                break;
            }
            case 19:
            case 20: BatchMallocChn(in); break;
            default: ZK_MPI_PCIV_FreeChnBuffer(Channel(in), in.U8() % 20); break;
            }
        }
    });
    return 0;
}
