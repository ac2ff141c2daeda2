/*
 * The disk writer's finisher: a few threads that create small new regular
 * files, write their data, set their owner and times and close them, while
 * the caller's thread goes on with the next entries.  Creating a file is
 * most of what extracting a small one costs, and the kernel creates files
 * side by side (in different directories fully, in one directory in part),
 * so the threads take over nearly all of the work of a tree of small files.
 *
 * The threads work through descriptors they are given or, for a file they
 * create, through openat2 with rules that refuse every symbolic link on the
 * way; a creation that fails for any reason is left to the caller's thread,
 * which takes the entry again the ordinary way (the checks with their own
 * messages, the replacement ladder) when it next looks at the reports.
 * Before an entry whose path is the path of a file still to be created, or
 * lies inside it or around it, the caller waits for the threads; so does
 * whatever looks at an existing object (see kofrel_write_disk.cpp).  Every
 * file settles in the order it was handed over, and the outcome of each
 * failed one comes back to the caller's thread, which hands it to the
 * reporter in the same order.  The queue holds at most a few MiB, so
 * memory stays flat however many files there are.
 *
 * The finisher knows the writer only through kofrel::finisher_host: it
 * tells the writer the identities of the files it made, and gives back the
 * creations its threads could not make.
 */
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kofrel_private.h"
#include "kofrel_write_disk_finisher.h"

namespace {

constexpr size_t max_queued_files = 128;
constexpr size_t max_queued_bytes = 4 * 1024 * 1024;
/* Files handed over open (made on the caller's thread) hold a descriptor
 * each until they are finished. */
constexpr size_t max_open_files = 64;
/* Records kept for reuse, and the data capacity each may keep. */
constexpr size_t max_spare_records = max_queued_files;
constexpr size_t max_spare_capacity = 64 * 1024;
/* How long a thread looks out for the next file before it sleeps: long
 * enough to catch the files of a directory as they come, short enough not
 * to take the processor from the caller's thread on a busy machine. */
constexpr std::chrono::microseconds spin_time{50};
/* Threads beyond four gain little: creations in one directory share its
 * lock. */
constexpr unsigned max_threads = 4;

/* ---- One file's steps, as the writer's own finishing would take them ---- */

void fail(step_outcome &o, int status, int error_number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void fail(step_outcome &o, int status, int error_number, const char *format, ...) {
    o.status = kofrel::worst_status(o.status, status);
    o.error_number = error_number;
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    o.message.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::vsnprintf(o.message.data(), o.message.size() + 1, format, again);
    va_end(again);
    va_end(ap);
}

void write_data(late_file &f) {
    const char *p = f.data.data();
    size_t left = f.data.size();
    while (left > 0) {
        const ssize_t n = ::write(f.fd.get(), p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            fail(f.data_outcome, KOFREL_WARN, n < 0 ? errno : EIO, "Write failed");
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
        f.position += n;
    }
}

/* What the writer learns from a file it made: its identity for the guard
 * of hard links, and whether the kernel gave it the right owner already. */
void examine(late_file &f) {
    struct stat st;
    if (::fstat(f.fd.get(), &st) != 0)
        return;
    f.examined = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (f.set_owner && st.st_uid == f.uid && st.st_gid == f.gid)
        f.set_owner = false;
}

/* The creation the writer left to the thread, with the open the writer
 * would have made first; false (with the error kept) when it failed. */
bool create_file(late_file &f) {
    const int fd = kofrel::disk_open_in_kernel(AT_FDCWD, f.target.c_str(), new_file_flags,
                                               f.create_mode, f.rules);
    if (fd < 0) {
        f.create_error = errno != 0 ? errno : EIO;
        return false;
    }
    f.fd.reset(fd);
    f.examine = true;
    return true;
}

void finish_file(late_file &f) {
    if (f.create && !create_file(f))
        return;
    if (f.examine)
        examine(f);
    write_data(f);
    /* A file whose data failed keeps what was written, without the size,
     * owner and times that would make it look whole. */
    if (f.data_outcome.status == KOFREL_OK &&
        kofrel::disk_restore_size(f.fd.get(), f.position, f.declared_size, f.finish_outcome)) {
        if (f.set_owner && ::fchown(f.fd.get(), f.uid, f.gid) != 0)
            fail(f.finish_outcome, KOFREL_WARN, errno, "Can't set user=%d/group=%d for %s",
                          static_cast<int>(f.uid), static_cast<int>(f.gid), f.target.c_str());
        if (f.set_times && ::futimens(f.fd.get(), f.times) != 0)
            fail(f.finish_outcome, KOFREL_WARN, errno, "Can't update time for %s", f.target.c_str());
    }
    f.fd.reset();
}

bool failed(const late_file &f) {
    return f.create_error != 0 || f.header_outcome.status != KOFREL_OK ||
           f.data_outcome.status != KOFREL_OK || f.finish_outcome.status != KOFREL_OK;
}

void clear_record(late_file &f) {
    f.create = false;
    f.create_error = 0;
    f.entry.reset();
    f.fd.reset();
    f.done.store(false, std::memory_order_relaxed);
    f.data.clear();
    if (f.data.capacity() > max_spare_capacity)
        std::vector<char>().swap(f.data);
    f.position = 0;
    f.examine = f.examined = false;
    f.set_owner = false;
    f.set_times = false;
    for (step_outcome *o : {&f.header_outcome, &f.data_outcome, &f.finish_outcome}) {
        o->status = KOFREL_OK;
        o->error_number = 0;
        o->message.clear();
    }
}

/* A path that string comparison cannot place: absolute, with "..", or the
 * starting directory itself. */
bool path_unplaceable(std::string_view p) {
    if (p.empty() || p == "." || p.front() == '/')
        return true;
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos)
            end = p.size();
        if (p.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

/* ---- The threads and their queues ----------------------------------------- */

namespace kofrel {

/* The caller's thread keeps the books: it puts each record into the ring of
 * one thread and into the order of hand-over, and settles the records at
 * the front of that order once their threads are done with them.  The
 * threads only take records from their rings and mark them done, so that
 * handing a file over costs no lock unless a thread sleeps. */
class disk_finisher {
    struct worker {
        std::array<late_file *, max_queued_files> ring{};
        std::atomic<size_t> head{0}; /* advanced by the thread */
        std::atomic<size_t> tail{0}; /* advanced by the caller */
        std::atomic<bool> sleeping{false};
        std::mutex lock;
        std::condition_variable work;
        std::thread thread;

        bool empty() const { return head.load() == tail.load(); }
    };

public:
    disk_finisher(std::unique_ptr<finisher_host> host, kofrel_write_disk_reporter *reporter,
                  void *data)
        : host_(std::move(host)), reporter_(reporter), reporter_data_(data) {}
    disk_finisher(const disk_finisher &) = delete;
    disk_finisher &operator=(const disk_finisher &) = delete;

    ~disk_finisher() {
        stopping_.store(true);
        for (auto &w : workers_) {
            std::lock_guard<std::mutex> guard(w->lock);
            w->work.notify_one();
        }
        for (auto &w : workers_)
            w->thread.join(); /* each thread empties its ring first */
    }

    std::unique_ptr<late_file> take_record() {
        if (!spare_.empty()) {
            std::unique_ptr<late_file> f = std::move(spare_.back());
            spare_.pop_back();
            return f;
        }
        return std::make_unique<late_file>();
    }

    void hand_over(std::unique_ptr<late_file> f) noexcept {
        f->sequence = ++handed_over_;
        if (f->create)
            remember_path(f->sequence, f->target);
        if (!threads_started_ && !start_threads()) {
            finish_file(*f);
            settle(std::move(f));
            return;
        }
        settle_ready();
        const size_t size = f->data.size();
        const bool open = static_cast<bool>(f->fd);
        while (!order_.empty() &&
               (order_.size() >= max_queued_files || queued_bytes_ + size > max_queued_bytes ||
                (open && open_in_flight_ >= max_open_files))) {
            wait_for_front();
            settle_ready();
        }
        worker &w = worker_for(f->target);
        late_file *record = f.get();
        try {
            order_.push_back(std::move(f));
        } catch (const std::bad_alloc &) {
            /* Out of memory: once the others are through, this one is
             * finished here, so that it still settles in its turn. */
            wait_for_all();
            finish_file(*f);
            settle(std::move(f));
            return;
        }
        queued_bytes_ += size;
        open_in_flight_ += open ? 1 : 0;
        const size_t tail = w.tail.load(std::memory_order_relaxed);
        w.ring[tail % w.ring.size()] = record;
        w.tail.store(tail + 1);
        if (w.sleeping.load()) {
            std::lock_guard<std::mutex> guard(w.lock);
            w.work.notify_one();
        }
    }

    /* True when it had to wait for files in flight. */
    bool wait() {
        const bool waited = wait_for_all();
        deliver();
        return waited;
    }

    /* Hands the failed files to the reporter, after taking those whose
     * creation failed again the ordinary way. */
    void deliver() {
        settle_ready();
        if (delivering_ || failed_.empty())
            return;
        delivering_ = true;
        while (!failed_.empty()) {
            std::unique_ptr<late_file> f = std::move(failed_.front());
            failed_.pop_front();
            if (f->create_error != 0)
                retry_creation(*f);
            if (failed(*f))
                report(*f);
            recycle(std::move(f));
        }
        delivering_ = false;
    }

    /* True when `path` may meet a file still to be created: the same path,
     * or one inside the other.  Creations that failed are taken again
     * first, so that only files still with the threads count. */
    bool may_meet_pending(const std::string &path) {
        if (!has_pending_paths())
            return false;
        deliver();
        if (!delivering_)
            forget_paths_through(settled_through_);
        if (!has_pending_paths())
            return false;
        if (paths_lost_through_ > 0 || path_unplaceable(path))
            return true;
        const size_t hash = std::hash<std::string_view>{}(path);
        return std::any_of(pending_paths_.begin(), pending_paths_.end(),
                           [&](const pending_path &p) { return meets(path, hash, p); });
    }

    bool has_pending_paths() const { return !pending_paths_.empty() || paths_lost_through_ > 0; }

    /* After a wait: nothing is with the threads any more. */
    void forget_all_paths() {
        if (!delivering_)
            forget_paths_through(handed_over_);
    }

private:
    struct pending_path {
        uint64_t sequence;
        size_t hash;
        std::string path;
    };

    static bool meets(std::string_view path, size_t hash, const pending_path &p) {
        const std::string_view q = p.path;
        if (q.size() == path.size())
            return p.hash == hash && q == path;
        /* One inside the other: the longer goes on with a "/" where the
         * shorter ends, and starts with it. */
        const std::string_view shorter = q.size() < path.size() ? q : path;
        const std::string_view longer = q.size() < path.size() ? path : q;
        return longer[shorter.size()] == '/' && longer.compare(0, shorter.size(), shorter) == 0;
    }

    void retry_creation(late_file &f) noexcept {
        try {
            host_->retry_creation(f);
        } catch (const std::bad_alloc &) {
            f.header_outcome.status = KOFREL_FATAL;
            f.header_outcome.error_number = ENOMEM;
            f.header_outcome.message = "Out of memory"; /* short enough to need no allocation */
        }
    }

    void report(const late_file &f) const {
        kofrel_write_disk_report r{};
        r.pathname = f.pathname.c_str();
        const step_outcome &h = f.header_outcome, &d = f.data_outcome, &e = f.finish_outcome;
        r.data_status = d.status;
        r.data_errno = d.error_number;
        r.data_message = d.status != KOFREL_OK ? d.message.c_str() : nullptr;
        r.finish_status = e.status;
        r.finish_errno = e.error_number;
        r.finish_message = e.status != KOFREL_OK ? e.message.c_str() : nullptr;
        r.header_status = h.status;
        r.header_errno = h.error_number;
        r.header_message = h.status != KOFREL_OK ? h.message.c_str() : nullptr;
        reporter_(reporter_data_, &r);
    }

    /* The paths of the files to be created, in the order of hand-over;
     * their strings are reused. */
    void remember_path(uint64_t sequence, const std::string &path) noexcept {
        try {
            std::string text;
            if (!spare_paths_.empty()) {
                text = std::move(spare_paths_.back());
                spare_paths_.pop_back();
            }
            text.assign(path);
            const size_t hash = std::hash<std::string_view>{}(text);
            pending_paths_.push_back({sequence, hash, std::move(text)});
        } catch (const std::bad_alloc &) {
            paths_lost_through_ = sequence; /* every path waits until it settled */
        }
    }

    void forget_paths_through(uint64_t sequence) noexcept {
        if (paths_lost_through_ <= sequence)
            paths_lost_through_ = 0;
        while (!pending_paths_.empty() && pending_paths_.front().sequence <= sequence) {
            if (spare_paths_.size() < max_spare_records) {
                try {
                    spare_paths_.push_back(std::move(pending_paths_.front().path));
                } catch (const std::bad_alloc &) {
                }
            }
            pending_paths_.pop_front();
        }
    }

    /* A thread of its own for each directory in turn: creations in one
     * directory take its lock one after the other, so the threads are
     * best spread over the directories the files are in. */
    worker &worker_for(std::string_view path) noexcept {
        const size_t slash = path.rfind('/');
        const std::string_view parent = path.substr(0, slash == std::string_view::npos ? 0 : slash);
        if (parent != last_parent_) {
            next_worker_ = (next_worker_ + 1) % workers_.size();
            try {
                last_parent_.assign(parent);
            } catch (const std::bad_alloc &) {
                last_parent_.clear();
            }
        }
        return *workers_[next_worker_];
    }

    /* Signals stay with the caller's threads, except those the kernel
     * raises for the write itself (a file over the size limit). */
    bool start_threads() {
        threads_started_ = true;
        const unsigned cpus = std::thread::hardware_concurrency();
        const unsigned wanted = std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, max_threads);
        sigset_t blocked, old;
        sigfillset(&blocked);
        for (int s : {SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            sigdelset(&blocked, s);
        pthread_sigmask(SIG_SETMASK, &blocked, &old);
        try {
            workers_.reserve(wanted);
            while (workers_.size() < wanted) {
                auto w = std::make_unique<worker>();
                w->thread = std::thread([this, w = w.get()] { run(*w); });
                workers_.push_back(std::move(w));
            }
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return !workers_.empty();
    }

    /* The thread: records from its ring until it is empty and the finisher
     * stops.  A record marked done may be reused at once. */
    void run(worker &w) {
        while (!w.empty() || await_work(w)) {
            const size_t head = w.head.load(std::memory_order_relaxed);
            late_file *f = w.ring[head % w.ring.size()];
            finish_file(*f);
            w.head.store(head + 1);
            f->done.store(true);
            if (caller_waiting_.load()) {
                std::lock_guard<std::mutex> guard(caller_lock_);
                caller_progress_.notify_one();
            }
        }
    }

    /* Files come one after the other while the caller extracts: looking out
     * for the next one a little while costs less than sleeping and being
     * woken for each.  False when the finisher stops. */
    bool await_work(worker &w) {
        if (spin_until([&] { return !w.empty() || stopping_.load(); }))
            return !w.empty();
        std::unique_lock<std::mutex> guard(w.lock);
        w.sleeping.store(true);
        w.work.wait(guard, [&] { return !w.empty() || stopping_.load(); });
        w.sleeping.store(false);
        return !w.empty();
    }

    /* Spins for a little while until `ready`; true when it came. */
    template <class Ready> static bool spin_until(Ready ready) {
        const auto until = std::chrono::steady_clock::now() + spin_time;
        for (unsigned i = 1;; ++i) {
            if (ready())
                return true;
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
                return false;
            pause_briefly();
        }
    }

    static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    /* Waits until the thread of the first record in flight is done with it. */
    void wait_for_front() {
        late_file *f = order_.front().get();
        if (spin_until([f] { return f->done.load(); }))
            return;
        std::unique_lock<std::mutex> guard(caller_lock_);
        caller_waiting_.store(true);
        caller_progress_.wait(guard, [f] { return f->done.load(); });
        caller_waiting_.store(false);
    }

    bool wait_for_all() {
        bool waited = false;
        while (!order_.empty()) {
            if (!order_.front()->done.load()) {
                waited = true;
                wait_for_front();
            }
            settle_ready();
        }
        return waited;
    }

    void settle_ready() noexcept {
        while (!order_.empty() && order_.front()->done.load(std::memory_order_acquire)) {
            std::unique_ptr<late_file> f = std::move(order_.front());
            order_.pop_front();
            queued_bytes_ -= f->data.size();
            open_in_flight_ -= f->create ? 0 : 1;
            settle(std::move(f));
        }
    }

    /* In the order of hand-over: the file's identity goes to the writer's
     * guard of hard links; a failed record waits for its report, any other
     * goes back to the spares. */
    void settle(std::unique_ptr<late_file> f) noexcept {
        settled_through_ = f->sequence;
        if (f->examined)
            host_->file_made({f->dev, f->ino});
        if (!failed(*f)) {
            recycle(std::move(f));
            return;
        }
        try {
            failed_.push_back(std::move(f));
        } catch (const std::bad_alloc &) {
            /* the report is lost with the memory */
        }
    }

    void recycle(std::unique_ptr<late_file> f) noexcept {
        if (spare_.size() >= max_spare_records)
            return;
        clear_record(*f);
        try {
            spare_.push_back(std::move(f));
        } catch (const std::bad_alloc &) {
        }
    }

    std::unique_ptr<finisher_host> host_;
    kofrel_write_disk_reporter *reporter_;
    void *reporter_data_;

    std::vector<std::unique_ptr<worker>> workers_;
    std::atomic<bool> stopping_{false};
    /* The caller waits for a thread to be done with a record. */
    std::mutex caller_lock_;
    std::condition_variable caller_progress_;
    std::atomic<bool> caller_waiting_{false};

    /* The caller's thread only. */
    std::deque<std::unique_ptr<late_file>> order_; /* in flight, in the order of hand-over */
    std::deque<std::unique_ptr<late_file>> failed_;
    std::vector<std::unique_ptr<late_file>> spare_;
    size_t queued_bytes_ = 0;
    size_t open_in_flight_ = 0;
    uint64_t handed_over_ = 0;
    uint64_t settled_through_ = 0;
    bool threads_started_ = false;
    bool delivering_ = false; /* a reporter that calls back in gets nothing new */
    std::deque<pending_path> pending_paths_;
    std::vector<std::string> spare_paths_;
    uint64_t paths_lost_through_ = 0; /* a path that could not be kept */
    std::string last_parent_;
    size_t next_worker_ = 0;
};

} // namespace kofrel

/* ---- The writer's hold on it ---------------------------------------------------- */

void kofrel::finisher_link::deleter::operator()(disk_finisher *f) const noexcept {
    std::unique_ptr<disk_finisher> owned(f);
}

void kofrel::finisher_link::start(std::unique_ptr<finisher_host> host,
                                  kofrel_write_disk_reporter *reporter, void *reporter_data) {
    finisher_.reset(
        std::make_unique<disk_finisher>(std::move(host), reporter, reporter_data).release());
}

void kofrel::finisher_link::stop() {
    wait();
    finisher_.reset();
}

std::unique_ptr<late_file> kofrel::finisher_link::take_record() noexcept {
    if (!finisher_)
        return nullptr;
    try {
        return finisher_->take_record();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void kofrel::finisher_link::hand_over(std::unique_ptr<late_file> f) noexcept {
    finisher_->hand_over(std::move(f));
}

bool kofrel::finisher_link::wait() {
    if (!finisher_)
        return false;
    const bool waited = finisher_->wait();
    finisher_->forget_all_paths();
    return waited;
}

void kofrel::finisher_link::wait_for_path(const std::string &path) {
    if (finisher_ && finisher_->may_meet_pending(path))
        wait();
}

void kofrel::finisher_link::wait_for_creations() {
    if (finisher_ && finisher_->has_pending_paths())
        wait();
}

void kofrel::finisher_link::deliver() {
    if (finisher_)
        finisher_->deliver();
}
