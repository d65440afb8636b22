/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The DMA ring transfer from Python (its setup: ring_setup.h). The receiving chip owns the ring (its DMA
 * buffer) and tells the sending chip where it lies with one message on a setup
 * port (type 100: the ring's bus address and size, as examples/ring_transfer.c
 * sends it); the sender gathers each piece in its local buffer (its own DMA
 * buffer) and sends it while the library's sender thread follows the releases.
 *
 * What the library would end the process on is checked first: the ports are
 * open before any transfer, a piece is at most half the ring and fits the
 * local buffer. A peer that breaks the protocol still ends it.
 */
#include "ring.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "console.h"
#include "devices.h"
#include "errors.h"
#include "waits.h"
#include "ring_setup.h"
#include "pciv_trans.h"
#include "sample_pciv_host.h"

namespace zkpy {

namespace {

namespace py = pybind11;

/* A region of the ring as a read-only buffer; it keeps the mapping alive. */
struct Region {
    // Shares ownership of the mapping, so a memoryview that outlives the receiver still points at
    // mapped memory.
    std::shared_ptr<DmaMap> map;
    uint8_t *addr;
    size_t len;
};

// Owns the sending end. The caller's thread fills the local buffer and sends, while the library's
// thread works on the same rec_ from the constructor until stop() joins it. Arguments are checked
// before the chip is touched, so a wrong one raises ValueError with nothing claimed or opened.
class RingSender {
public:
    RingSender(int peer, std::optional<std::pair<uint64_t, uint32_t>> ring, uint32_t buffer_size, int write_done_port,
               int read_done_port, int setup_port, std::optional<double> timeout)
        : timeout_(timeout_of(timeout))
    {
        check_peer(peer);
        check_port("write_done_port", write_done_port);
        check_port("read_done_port", read_done_port);
        if (!ring)
            check_port("setup_port", setup_port);
        // The local buffer is the start of this chip's DMA buffer, so it can't be longer than what
        // that buffer is known to hold.
        if (buffer_size < 1 || buffer_size > kDmaBufferLen)
            throw py::value_error("buffer_size must be from 1 to " + std::to_string(kDmaBufferLen) + " bytes");
        // A ring of 1 byte would make max_piece() 0, so no piece could be sent; the upper limit is
        // what the signed s32RingLen holds. wait_ring() applies the same limits to a ring the peer
        // announces.
        if (ring && (ring->second < 2 || ring->second > INT32_MAX))
            throw py::value_error("the ring's size must be from 2 to 2147483647 bytes");
        require_devices();
        // Taken before the ports and the mapping. If a later step throws, the members built so far
        // are destroyed in reverse order, so the claim is given back last.
        claim_ = std::make_unique<DmaClaim>();
        std::vector<int> ports = {write_done_port, read_done_port};
        // The setup port is opened only when the ring's address has to come over it.
        if (!ring)
            ports.push_back(setup_port);
        ports_ = open_ports(peer, ports, timeout_);
        map_ = map_dma(buffer_size);
        // Needs the setup port that open_ports() has just opened. After this line `ring` is set in
        // both cases.
        if (!ring)
            ring = wait_ring(peer, setup_port, timeout_);

        // The sender thread keeps this raw pointer, so the record must stay at one address and may
        // be freed only after stop() has joined the thread.
        rec_ = std::make_unique<PCIV_TRANS_SENDER_S>();
        std::memset(rec_.get(), 0, sizeof *rec_);
        rec_->s32TgtId = peer;
        rec_->stLocBuf.pu8VirtAddr = map_->addr;
        rec_->stLocBuf.u64PhyAddr = map_->bus;
        rec_->stLocBuf.u32BufLen = buffer_size;
        // The ring lies in the peer's memory: only its bus address is known here, whereas the
        // local buffer has both a virtual and a bus address.
        rec_->stRing.u64PhyAddr = ring->first;
        rec_->stRing.s32RingLen = static_cast<int32_t>(ring->second);
        rec_->s32WriteDonePort = write_done_port;
        rec_->s32ReadDonePort = read_done_port;
        // Set before the thread exists, so that it starts with the flag already up; stop() clears
        // it.
        rec_->bThreadRun = 1;
        take_console();
        // Signals are for the main thread, where Python handles them.
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits the signal mask of the one that creates it, so everything is
        // blocked just for the call to pthread_create.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        int err = pthread_create(&thread_, nullptr, PCIV_Trans_SenderThread, rec_.get());
        // Restored before the error is looked at, so a failed start leaves the caller's mask as it
        // was too.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err != 0)
            fail(errors().error, "cannot start the ring's sender thread");
        // From here on there is a thread to join; stop() and require_running() go by this flag.
        started_ = true;
    }

    // Stops the thread without draining: regions the receiver still holds are not waited for. The
    // thread must be joined here, before the members it uses are destroyed.
    ~RingSender() { stop(); }

    // The record outlives close(), so this and the other properties still answer on a closed
    // sender.
    uint64_t ring_address() const { return rec_->stRing.u64PhyAddr; }
    uint32_t ring_size() const { return static_cast<uint32_t>(rec_->stRing.s32RingLen); }
    uint32_t buffer_size() const { return rec_->stLocBuf.u32BufLen; }

    /* The largest piece: it fits the local buffer, and a region is at most half the ring. */
    uint32_t max_piece() const { return std::min<uint32_t>(rec_->stLocBuf.u32BufLen, ring_size() / 2); }

    // Copies the piece into the local buffer once, then retries the transfer until the ring takes
    // it or the timeout passes. The size is checked first because the library ends the process on
    // a piece that is too large.
    void send(py::buffer data)
    {
        require_running();
        Py_buffer view;
        // An object whose bytes are not contiguous is refused by its own exporter, and that
        // exception is passed on unchanged.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        const size_t n = static_cast<size_t>(view.len);
        if (n == 0 || n > max_piece()) {
            // Each way out after PyObject_GetBuffer succeeds has to release the view, or a
            // bytearray, for example, could not be resized any more.
            PyBuffer_Release(&view);
            throw py::value_error("a piece of " + std::to_string(n) + " bytes: send 1 to " +
                                  std::to_string(max_piece()) +
                                  " bytes at a time (the local buffer, and half the ring)");
        }
        PCIV_TRANS_SENDER_S *rec = rec_.get();
        {
            // The copy runs without the GIL; the held view keeps the source memory in place
            // meanwhile.
            py::gil_scoped_release nogil;
            PCIV_Trans_WriteLocBuf(rec, static_cast<const uint8_t *>(view.buf), static_cast<uint32_t>(n));
        }
        // The bytes are in the local buffer now, so the caller's object isn't kept locked during
        // the wait for room.
        PyBuffer_Release(&view);
        bool sent = false;
        try {
            // Any result but ZK_SUCCESS counts as "no room yet" and is tried again after kPollUs
            // (1 ms). A timeout_ of 0 tries without limit.
            sent = wait_until([rec] { return PCIV_Trans_SendData(rec) == ZK_SUCCESS; }, timeout_, kPollUs);
        } catch (...) {
            rec->stLocBuf.u32CurLen = 0; // an interrupted piece is not sent
            throw;
        }
        if (!sent) {
            // Dropped on a timeout as well, so that the next send() starts with an empty local
            // buffer rather than behind this piece.
            rec->stLocBuf.u32CurLen = 0;
            fail(errors().slave_timeout,
                 "the ring had no room for " + std::to_string(n) + " bytes in " + std::to_string(timeout_) +
                     " s: is chip " + std::to_string(rec->s32TgtId) + " taking its regions?");
        }
    }

    /* Waits until the receiver has given back every region sent. */
    void drain()
    {
        require_running();
        PCIV_TRANS_SENDER_S *rec = rec_.get();
        // The read position catches up with the write position once all regions are back. The
        // loads are atomic because the sender thread works on the same record while this one
        // polls.
        auto all_back = [rec] {
            return __atomic_load_n(&rec->stRing.s32ReadPos, __ATOMIC_ACQUIRE) ==
                __atomic_load_n(&rec->stRing.s32WritePos, __ATOMIC_ACQUIRE);
        };
        if (!wait_until(all_back, timeout_, kPollUs))
            fail(errors().slave_timeout,
                 "chip " + std::to_string(rec->s32TgtId) + " did not give back its regions in " +
                     std::to_string(timeout_) + " s");
    }

    // The thread goes first, since it uses the ports, and the claim on the DMA buffer goes last. A
    // second call finds nothing left to do.
    void close()
    {
        stop();
        ports_.reset();
        claim_.reset();
    }

private:
    // Keeps send() and drain() off ports that close() has shut, which the library would end the
    // process on.
    void require_running() const
    {
        if (!started_)
            fail(errors().error, "the ring sender is closed");
    }

    // Clears the run flag and waits for the thread to leave. Does nothing if no thread was started
    // or it is already joined, so close() followed by the destructor is fine. The caller must hold
    // the GIL, because it is released here.
    void stop()
    {
        if (!started_)
            return;
        __atomic_store_n(&rec_->bThreadRun, 0u, __ATOMIC_RELEASE);
        {
            // The thread may take a while to see the flag; other Python threads can run until it
            // does.
            py::gil_scoped_release nogil;
            pthread_join(thread_, nullptr);
        }
        started_ = false;
    }

    // Seconds; 0 means no limit.
    double timeout_;
    // The order of these members matters: they are destroyed from the bottom up, so the record
    // goes before the mapping, the ports after that and the claim last.
    std::unique_ptr<DmaClaim> claim_;
    std::shared_ptr<Ports> ports_;
    std::shared_ptr<DmaMap> map_;
    std::unique_ptr<PCIV_TRANS_SENDER_S> rec_;
    pthread_t thread_{};
    bool started_ = false;
};

// Owns the ring and hands out one region at a time. No thread runs here: the record is used only
// within the caller's calls, so it is a plain member.
class RingReceiver {
public:
    RingReceiver(int peer, uint32_t size, int write_done_port, int read_done_port, std::optional<int> setup_port,
                 std::optional<double> timeout)
        : timeout_(timeout_of(timeout))
    {
        check_peer(peer);
        check_port("write_done_port", write_done_port);
        check_port("read_done_port", read_done_port);
        if (setup_port)
            check_port("setup_port", *setup_port);
        // The ring is the DMA buffer itself, hence the upper limit; below 2 bytes, half the ring
        // would leave no room for a piece.
        if (size < 2 || size > kDmaBufferLen)
            throw py::value_error("size must be from 2 to " + std::to_string(kDmaBufferLen) + " bytes");
        require_devices();
        claim_ = std::make_unique<DmaClaim>();
        std::vector<int> ports = {write_done_port, read_done_port};
        if (setup_port)
            ports.push_back(*setup_port);
        ports_ = open_ports(peer, ports, timeout_);
        map_ = map_dma(size);
        std::memset(&rec_, 0, sizeof rec_);
        rec_.s32TgtId = peer;
        rec_.pu8VirtAddr = map_->addr;
        rec_.u32RingLen = size;
        rec_.s32WriteDonePort = write_done_port;
        rec_.s32ReadDonePort = read_done_port;
        rec_.bInit = 1;
        take_console();
        // Told last: once the peer knows the address it may start writing, so the ring must be
        // mapped and the write-done and read-done ports open by then.
        if (setup_port)
            tell_ring(peer, *setup_port, map_->bus, size);
        open_ = true;
    }

    // Gives a held region back while the ports are still open; they close afterwards, when the
    // members are destroyed.
    ~RingReceiver()
    {
        if (open_)
            release();
    }

    uint64_t address() const { return map_->bus; }
    uint32_t size() const { return rec_.u32RingLen; }

    // Gives the previous region back, then polls for the next. The earlier view is therefore gone
    // even if this call times out or is interrupted.
    py::object receive()
    {
        require_open();
        release();
        PCIV_TRANS_RECEIVER_S *rec = &rec_;
        auto got = std::make_shared<std::pair<uint8_t *, uint32_t>>(nullptr, 0);
        bool gap = false;
        bool ok = wait_until(
            [rec, got, &gap] {
                // Null on each try, which lets a failed call be told apart: still null means
                // nothing has arrived, non-null means a region was refused.
                uint8_t *addr = nullptr;
                uint32_t len = 0;
                if (PCIV_Trans_GetData(rec, &addr, &len) == ZK_SUCCESS) {
                    *got = {addr, len};
                    return true;
                }
                gap = addr != nullptr; // a refused region comes back in the outputs
                // True ends the wait at once, as further polling would not bring the lost message
                // back.
                return gap;
            },
            timeout_, kPollUs);
        // Looked at before `ok`, which is also true when the wait ended on a gap.
        if (gap)
            fail(errors().error,
                 "chip " + std::to_string(rec_.s32TgtId) +
                     " announced a region out of sequence: a write-done message was lost");
        if (!ok)
            fail(errors().slave_timeout,
                 "chip " + std::to_string(rec_.s32TgtId) + " sent nothing in " + std::to_string(timeout_) + " s");
        // Noted before the view is made: should that throw, the next release() still gives the
        // region back.
        held_ = *got;
        // Holds map_ as well, so the memory stays mapped for as long as Python refers to the
        // region.
        auto region = std::make_shared<Region>(Region{map_, got->first, got->second});
        view_ = py::memoryview(py::cast(region));
        return view_;
    }

    /* Gives the region that receive() returned back to the sender; its view is released. */
    void release()
    {
        // The view is closed before the region goes back, because the sender may then overwrite
        // those bytes; using a closed memoryview raises ValueError.
        if (!view_.is_none()) {
            try {
                view_.attr("release")();
            } catch (py::error_already_set &) {
                // Another object still exports it (a NumPy array): it keeps the mapping alive.
            }
            view_ = py::none();
        }
        // Cleared after the call, so a region is given back once however often release() runs.
        if (held_.first != nullptr) {
            PCIV_Trans_ReleaseData(&rec_, held_.first, held_.second);
            held_ = {nullptr, 0};
        }
    }

    // The region goes back first, while the ports to the peer are still open. Later calls return
    // at once.
    void close()
    {
        if (!open_)
            return;
        release();
        open_ = false;
        ports_.reset();
        claim_.reset();
    }

private:
    // Guards receive() only; release() needs no check, since close() leaves no region held.
    void require_open() const
    {
        if (!open_)
            fail(errors().error, "the ring receiver is closed");
    }

    double timeout_;
    std::unique_ptr<DmaClaim> claim_;
    std::shared_ptr<Ports> ports_;
    std::shared_ptr<DmaMap> map_;
    PCIV_TRANS_RECEIVER_S rec_{};
    // The region now lent to Python, exactly as the library returned it; a null address means
    // none.
    std::pair<uint8_t *, uint32_t> held_{nullptr, 0};
    py::object view_ = py::none();
    bool open_ = false;
};

} // namespace

void bind_ring(py::module_ &m)
{
    // The shared_ptr holder lets the Python object own the Region that receive() made. The buffer
    // is one-dimensional and read-only: a region of 300 bytes has shape (300,) and stride (1,).
    py::class_<Region, std::shared_ptr<Region>>(m, "_Region", py::buffer_protocol()).def_buffer([](Region &r) {
        return py::buffer_info(r.addr, 1, py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(r.len)}, {static_cast<py::ssize_t>(1)}, true);
    });

    py::class_<RingSender>(m, "RingSender", R"doc(
The sending end of a ring transfer: bytes from this chip into a ring in the
peer chip's memory, by DMA.

    with zkpciv.RingSender(peer=1) as tx:
        tx.send(b"hello")

Without ring=(address, size) it waits for the receiver's message on
setup_port that says where its ring is (RingReceiver sends it). Each send()
moves one piece of at most max_piece bytes (its local buffer, and half the
ring) and waits while the ring is full; the GIL is released and Ctrl+C
raises KeyboardInterrupt (the piece is then not sent). Leaving the with
block waits until the receiver has given every region back.
)doc")
        .def(py::init<int, std::optional<std::pair<uint64_t, uint32_t>>, uint32_t, int, int, int,
                      std::optional<double>>(),
             py::arg("peer") = 1, py::arg("ring") = py::none(), py::arg("buffer_size") = 1u << 20,
             py::arg("write_done_port") = 200, py::arg("read_done_port") = 201, py::arg("setup_port") = 202,
             py::arg("timeout") = py::none())
        .def("send", &RingSender::send, py::arg("data"),
             "Sends one piece: any bytes-like object (bytes, bytearray, memoryview, a contiguous NumPy array).")
        .def("drain", &RingSender::drain, "Waits until the receiver has given back every region sent.")
        .def("close", &RingSender::close, "Stops the sender thread and closes the ports.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](RingSender &s, py::object type, py::object, py::object) {
                 // Only a block that ended normally waits for the receiver; with an exception
                 // under way the sender closes at once, and the exception goes on to the caller.
                 if (type.is_none())
                     s.drain();
                 s.close();
             })
        .def_property_readonly("ring_address", &RingSender::ring_address, "The ring's bus address.")
        .def_property_readonly("ring_size", &RingSender::ring_size, "The ring's size in bytes.")
        .def_property_readonly("max_piece", &RingSender::max_piece, "The most bytes one send() takes.");

    py::class_<RingReceiver>(m, "RingReceiver", R"doc(
The receiving end of a ring transfer: owns the ring (this chip's DMA buffer)
and takes the regions the peer's RingSender sends.

    with zkpciv.RingReceiver(peer=0) as rx:
        data = bytes(rx.receive())

With setup_port (default 202) it tells the sender where the ring is;
setup_port=None leaves that to the program (address and size). receive()
returns a read-only memoryview of the next region in place, without a copy;
the region goes back to the sender at the next receive(), release() or
close(), and the memoryview is released then (copy what you keep).
)doc")
        .def(py::init<int, uint32_t, int, int, std::optional<int>, std::optional<double>>(), py::arg("peer") = 0,
             py::arg("size") = kDmaBufferLen, py::arg("write_done_port") = 200, py::arg("read_done_port") = 201,
             py::arg("setup_port") = 202, py::arg("timeout") = py::none())
        .def("receive", &RingReceiver::receive, "The next region, as a read-only memoryview valid until the next call.")
        .def("release", &RingReceiver::release, "Gives the current region back to the sender.")
        .def("close", &RingReceiver::close, "Gives the current region back and closes the ports.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](RingReceiver &r, py::args) { r.close(); })
        .def_property_readonly("address", &RingReceiver::address, "The ring's bus address, for the sender.")
        .def_property_readonly("size", &RingReceiver::size, "The ring's size in bytes.");
}

} // namespace zkpy
