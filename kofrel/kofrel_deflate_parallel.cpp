/*
 * Raw deflate on several threads: see kofrel_deflate_parallel.h.
 *
 * The caller fills the blocks of a ring in turn and hands each full one to
 * the workers; when the ring is full it waits for the oldest block and
 * passes its output to the sink, so output leaves in input order and at
 * most a ring's worth of blocks is held.  A block keeps the 32 KiB before
 * it in front of its own bytes: the dictionary that primes its deflate.
 */
#include "kofrel_deflate_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

namespace kofrel {

namespace {

constexpr int raw_window_bits = -15;
constexpr int memory_level = 8;
/* A sync flush's empty stored block and the bits before it. */
constexpr size_t flush_margin = 64;
/* Blocks in flight per thread: one being compressed, one waiting. */
constexpr size_t blocks_per_thread = 2;
constexpr unsigned max_threads = 64;

enum class block_state { free, queued, done };

struct block {
    std::vector<unsigned char> input; /* dictionary, then the block's bytes */
    size_t dictionary = 0;
    bool last = false;
    std::vector<unsigned char> output;
    size_t output_length = 0;
    int status = Z_OK;
    block_state state = block_state::free;

    size_t data_length() const { return input.size() - dictionary; }
};

/* One worker's deflate stream, reset between blocks. */
class block_deflater {
public:
    explicit block_deflater(int level) {
        ready_ = deflateInit2(&stream_, level, Z_DEFLATED, raw_window_bits, memory_level,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~block_deflater() {
        if (ready_)
            deflateEnd(&stream_);
    }
    block_deflater(const block_deflater &) = delete;
    block_deflater &operator=(const block_deflater &) = delete;

    int compress(block &b) {
        if (!ready_)
            return Z_MEM_ERROR;
        int r = deflateReset(&stream_);
        if (r == Z_OK && b.dictionary > 0)
            r = deflateSetDictionary(&stream_, b.input.data(), static_cast<uInt>(b.dictionary));
        if (r != Z_OK)
            return r;
        const size_t length = b.data_length();
        b.output.resize(deflateBound(&stream_, static_cast<uLong>(length)) + flush_margin);
        stream_.next_in = b.input.data() + b.dictionary;
        stream_.avail_in = static_cast<uInt>(length);
        b.output_length = 0;
        const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            stream_.next_out = b.output.data() + b.output_length;
            stream_.avail_out = static_cast<uInt>(b.output.size() - b.output_length);
            r = deflate(&stream_, flush);
            b.output_length = b.output.size() - stream_.avail_out;
            if (r == Z_STREAM_END || (r == Z_OK && stream_.avail_out > 0 && !b.last))
                return Z_OK;
            if (r != Z_OK && r != Z_BUF_ERROR)
                return r;
            b.output.resize(b.output.size() * 2);
        }
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

} // namespace

struct parallel_deflater::pool {
    int level;
    sink output;
    std::vector<block> ring;
    size_t oldest = 0;  /* the first block not yet passed to the sink */
    size_t filling = 0; /* the block the caller fills */
    size_t in_flight = 0;
    int failure = 0;
    bool sink_stopped = false;

    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable block_done;
    std::deque<size_t> queue;
    bool stopping = false;
    std::vector<std::thread> workers;

    pool(int level_, unsigned threads, sink output_)
        : level(level_), output(std::move(output_)), ring(threads * blocks_per_thread + 1) {
        for (block &b : ring)
            b.input.reserve(dictionary_size + block_size);
        for (unsigned i = 0; i < threads; ++i)
            workers.emplace_back([this] { work(); });
    }
    ~pool() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            queue.clear(); /* abandoned: only the blocks being compressed finish */
        }
        work_ready.notify_all();
        for (std::thread &t : workers)
            t.join();
    }

    void work() {
        block_deflater deflater(level);
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            work_ready.wait(hold, [&] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            block &b = ring[queue.front()];
            queue.pop_front();
            hold.unlock();
            const int status = deflater.compress(b);
            hold.lock();
            b.status = status;
            b.state = block_state::done;
            block_done.notify_all();
        }
    }

    bool failed() const { return failure != 0 || sink_stopped; }

    /* Waits for the oldest block and passes its output on. */
    void deliver_oldest() {
        block &b = ring[oldest];
        {
            std::unique_lock<std::mutex> hold(lock);
            block_done.wait(hold, [&] { return b.state == block_state::done; });
        }
        if (b.status != Z_OK && failure == 0)
            failure = b.status;
        if (!failed() && !output(b.output.data(), b.output_length))
            sink_stopped = true;
        b.state = block_state::free;
        oldest = (oldest + 1) % ring.size();
        --in_flight;
    }

    /* Hands the filled block to the workers and starts the next one, with
     * the end of this one as its dictionary. */
    void submit(bool last) {
        block &b = ring[filling];
        b.last = last;
        {
            std::lock_guard<std::mutex> hold(lock);
            b.state = block_state::queued;
            queue.push_back(filling);
        }
        work_ready.notify_one();
        ++in_flight;
        if (last)
            return;
        /* With every block in flight, the next one is the oldest. */
        if (in_flight == ring.size())
            deliver_oldest();
        const size_t next = (filling + 1) % ring.size();
        block &n = ring[next];
        const size_t keep = std::min(dictionary_size, b.data_length());
        n.input.assign(b.input.end() - static_cast<std::ptrdiff_t>(keep), b.input.end());
        n.dictionary = keep;
        filling = next;
    }

    bool write(const unsigned char *p, size_t length) {
        while (length > 0 && !failed()) {
            block &b = ring[filling];
            const size_t n = std::min(length, block_size - b.data_length());
            b.input.insert(b.input.end(), p, p + n);
            p += n;
            length -= n;
            if (b.data_length() == block_size)
                submit(false);
        }
        return !failed();
    }

    bool finish() {
        if (!failed())
            submit(true);
        while (in_flight > 0)
            deliver_oldest();
        return !failed();
    }
};

parallel_deflater::parallel_deflater(int level, unsigned threads, sink output)
    : pool_(std::make_unique<pool>(level, std::clamp(threads, 1U, max_threads),
                                   std::move(output))) {}

parallel_deflater::~parallel_deflater() = default;

bool parallel_deflater::write(const void *bytes, size_t length) {
    return pool_->write(static_cast<const unsigned char *>(bytes), length);
}

bool parallel_deflater::finish() { return pool_->finish(); }

int parallel_deflater::failure() const { return pool_->failure; }

} // namespace kofrel
