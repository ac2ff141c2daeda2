/*
 * Decoding ahead on a thread of its own: a decompression stage that sits
 * right on this library's file client hands its work (its own read, and
 * every read of the file below it) to a worker, which fills a few large
 * slots while the caller lists or extracts what came before.  A stage that
 * can decode into a caller's buffer (read_into) decodes straight into the
 * slot; the others' blocks are copied there.
 *
 * The worker owns the stage's state and everything below it while it
 * runs; the stage seen by the pipeline keeps only a proxy read that takes
 * filled slots.  Errors and the count of bytes read from the file are
 * recorded on a shadow handle that only the worker touches, and reach the
 * real handle when the slot that carries them is taken.
 */
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>

#include "kofrel_read_private.h"

namespace {

constexpr size_t slot_count = 3;
constexpr size_t default_slot_size = 256 * 1024;
/* A slot goes out once less than this much room is left in it, or at the
 * end of the data: the stages' own blocks are at most this large. */
constexpr size_t slot_reserve = 65536;

struct slot {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;     /* bytes filled */
    size_t capacity = 0;
    ssize_t status = 0;          /* < 0: the read failed (error below) */
    int error_number = 0;
    std::string error_text;
    bool has_error_text = false;
    int64_t compressed_position = 0; /* bytes read from the file so far */

    void allocate(size_t n) {
        bytes = std::make_unique_for_overwrite<char[]>(n);
        capacity = n;
    }

    /* Copies a block that the stage handed out; one larger than the room
     * left (a stage's block beyond the reserve) grows the slot. */
    void append(const void *block, size_t n) {
        if (n > capacity - size) {
            const size_t grown_capacity = std::max(2 * capacity, size + n);
            auto grown = std::make_unique_for_overwrite<char[]>(grown_capacity);
            std::memcpy(grown.get(), bytes.get(), size);
            bytes = std::move(grown);
            capacity = grown_capacity;
        }
        std::memcpy(bytes.get() + size, block, n);
        size += n;
    }
};

struct filter_worker final : kofrel_state {
    kofrel_read *real = nullptr;
    kofrel_read shadow;         /* errors and counts of the worker's side */
    kofrel_read_filter inner;   /* the decompression stage proper */

    std::mutex lock;
    std::condition_variable changed;
    slot slots[slot_count];
    size_t filled_head = 0, filled_count = 0; /* ring of filled slots */
    bool handed_out = false;    /* the first filled slot is the caller's */
    bool stop = false;
    bool finished = false;      /* the worker put out its last slot */
    std::thread thread;

    ~filter_worker() override { halt(); }

    void halt() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

    /* The stage's next bytes into the free part of the slot: decoded
     * there when the stage can, else copied from its block. */
    ssize_t read_some(slot &s) {
        if (inner.read_into != nullptr) {
            const ssize_t n = inner.read_into(&inner, s.bytes.get() + s.size, s.capacity - s.size);
            if (n > 0)
                s.size += static_cast<size_t>(n);
            return n;
        }
        const void *block = nullptr;
        const ssize_t n = inner.read(&inner, &block);
        if (n > 0)
            s.append(block, static_cast<size_t>(n));
        return n;
    }

    /* Fills one slot from the stage; false once the data ended or failed. */
    bool fill(slot &s) {
        s.size = 0;
        s.status = 0;
        while (s.capacity - s.size >= slot_reserve) {
            const ssize_t n = read_some(s);
            if (n < 0) {
                s.status = n;
                s.error_number = shadow.error_number;
                s.has_error_text = shadow.error_text != nullptr;
                if (s.has_error_text)
                    s.error_text = shadow.error_text;
                break;
            }
            if (n == 0)
                break;
        }
        s.compressed_position = shadow.compressed_position;
        return s.status == 0 && s.size > 0;
    }

    void run() {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return stop || filled_count < slot_count; });
                if (stop)
                    return;
                index = (filled_head + filled_count) % slot_count;
            }
            bool more;
            try {
                more = fill(slots[index]);
            } catch (const std::bad_alloc &) {
                slot &s = slots[index];
                s.status = KOFREL_FATAL;
                s.error_number = ENOMEM;
                s.has_error_text = true;
                s.error_text = "No memory for decoding ahead";
                more = false;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                ++filled_count;
                finished = !more;
            }
            changed.notify_all();
            if (!more)
                return;
        }
    }
};

filter_worker *worker_of(kofrel_read_filter *f) { return static_cast<filter_worker *>(f->state.get()); }

/* Takes the next filled slot for the caller, giving back the one before.
 * A slot that ends in a failure hands out its bytes first and the failure
 * on the next call, as the stage itself would have. */
ssize_t proxy_read(kofrel_read_filter *f, const void **block) {
    filter_worker *w = worker_of(f);
    *block = nullptr;
    std::unique_lock<std::mutex> guard(w->lock);
    if (w->handed_out) {
        w->handed_out = false;
        if (w->slots[w->filled_head].status == 0) {
            w->filled_head = (w->filled_head + 1) % slot_count;
            --w->filled_count;
            w->changed.notify_all();
        } else {
            w->slots[w->filled_head].size = 0;
        }
    }
    w->changed.wait(guard, [&] { return w->filled_count > 0 || w->finished; });
    if (w->filled_count == 0)
        return 0; /* the last slot went out already */
    slot &s = w->slots[w->filled_head];
    w->real->compressed_position = s.compressed_position;
    if (s.size > 0) {
        w->handed_out = true;
        *block = s.bytes.get();
        return static_cast<ssize_t>(s.size);
    }
    if (s.status < 0 && s.has_error_text)
        kofrel_set_error(w->real, s.error_number, "%s", s.error_text.c_str());
    return s.status; /* 0 at the end; a failure stays for every later call */
}

void point_chain_at(kofrel_read_filter *f, kofrel_read *a) {
    for (; f != nullptr; f = f->below())
        f->archive = a;
}

/* Stops the worker and puts the stage back together, so that its own
 * close and the closes of the stages below run as usual. */
int proxy_close(kofrel_read_filter *f) {
    std::unique_ptr<kofrel_state> owned = std::move(f->state);
    auto *w = static_cast<filter_worker *>(owned.get());
    w->halt();
    kofrel_read *real = w->real;
    point_chain_at(&w->inner, real);
    real->compressed_position = w->shadow.compressed_position;
    f->state = std::move(w->inner.state);
    f->upstream = std::move(w->inner.upstream);
    f->read = w->inner.read;
    f->read_into = w->inner.read_into;
    f->close = w->inner.close;
    f->data = w->inner.data;
    return f->close != nullptr ? f->close(f) : KOFREL_OK;
}

/* The worker gets no signals: they belong to the caller's thread. */
void start_thread_without_signals(filter_worker *w) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        w->thread = std::thread([w] { w->run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

bool kofrel::read_filter_run_ahead(kofrel_read_filter *f, size_t slot_size) {
    kofrel_read_filter *below = f->below();
    if (below == nullptr || below->below() != nullptr ||
        !kofrel::read_file_client_reads_ahead(below))
        return false;
    std::unique_ptr<filter_worker> w;
    try {
        w = std::make_unique<filter_worker>();
        for (slot &s : w->slots)
            s.allocate(std::max(slot_size != 0 ? slot_size : default_slot_size, 2 * slot_reserve));
    } catch (const std::bad_alloc &) {
        return false;
    }
    kofrel_read *real = f->archive;
    w->real = real;
    w->shadow.client_reader = real->client_reader;
    w->shadow.client_skipper = real->client_skipper;
    w->shadow.client_closer = real->client_closer;
    w->shadow.compressed_position = real->compressed_position;

    /* The stage proper moves into the worker, with the file below it. */
    w->inner.bidder = f->bidder;
    w->inner.name = f->name;
    w->inner.code = f->code;
    w->inner.read = f->read;
    w->inner.read_into = f->read_into;
    w->inner.skip = nullptr;
    w->inner.close = f->close;
    w->inner.data = f->data;
    w->inner.state = std::move(f->state);
    w->inner.upstream = std::move(f->upstream);
    point_chain_at(&w->inner, &w->shadow);
    try {
        start_thread_without_signals(w.get());
    } catch (...) {
        point_chain_at(&w->inner, real);
        f->state = std::move(w->inner.state);
        f->upstream = std::move(w->inner.upstream);
        return false;
    }
    f->read = proxy_read;
    f->read_into = nullptr;
    f->close = proxy_close;
    f->state = std::move(w);
    return true;
}
