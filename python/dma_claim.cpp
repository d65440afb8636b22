/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The chip's DMA buffer, claimed by the cameras for good or by a ring transfer's end while it is open. */
#include "dma_claim.h"

#include <mutex>

#include "errors.h"

namespace zkpy {

namespace {

std::mutex g_dma_mutex;
bool g_dma_camera = false;
int g_dma_rings = 0;

} // namespace

void claim_dma_for_camera()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    if (g_dma_rings > 0)
        fail(errors().error,
             "the chip's DMA buffer holds a ring transfer of this process: the cameras need it for "
             "their pictures; use the cameras and the ring transfer in two processes");
    g_dma_camera = true;
}

void claim_dma_for_ring()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    if (g_dma_camera)
        fail(errors().error,
             "the chip's DMA buffer holds the cameras' pictures in this process: the ring transfer "
             "needs it too; use the cameras and the ring transfer in two processes");
    if (g_dma_rings > 0)
        fail(errors().error,
             "this process has an end of a ring transfer open already: one end per process, as one "
             "chip's DMA buffer holds one local buffer or one ring");
    g_dma_rings++;
}

void release_dma_for_ring()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    g_dma_rings--;
}

} // namespace zkpy
