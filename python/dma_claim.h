/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Who in this process uses the chip's DMA buffer: the cameras or a ring transfer. */
#ifndef ZK_PYTHON_DMA_CLAIM_H
#define ZK_PYTHON_DMA_CLAIM_H

namespace zkpy {

/* The chip's DMA buffer (/dev/pcie_dma) holds the camera library's frame buffer,
 * or a ring transfer's local buffer or ring: one use per process. The camera
 * claims it for good (the library never gives its mapping back); the ring
 * transfer while an end is open. Raise zkpciv.Error when the other use has it. */
void claim_dma_for_camera();
void claim_dma_for_ring();
void release_dma_for_ring();

} // namespace zkpy

#endif
