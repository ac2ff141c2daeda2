/*
 * The disk writer's finisher: a thread that writes the data of small new
 * regular files, sets their owner and times and closes them, while the
 * caller's thread goes on creating the next entries.  Filling, timing and
 * closing a small file costs the kernel about half of what creating it
 * does, so taking that part off the caller's thread saves about a quarter
 * of the time of extracting many small files.
 *
 * The thread works only through the descriptors it is given, never by
 * name, so nothing the caller's thread does to the tree can redirect it;
 * the caller waits for it wherever an existing object is looked at (see
 * kofrel_write_disk.cpp).  Records go through the queue in entry order,
 * and the outcome of each failed one comes back to the caller's thread,
 * which hands it to the reporter in the same order.  The queue holds at
 * most a few MiB, so memory stays flat however many files there are.
 */
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "kofrel_write_disk_private.h"

namespace {

constexpr size_t max_queued_files = 64;
constexpr size_t max_queued_bytes = 2 * 1024 * 1024;
/* Records kept for reuse, and the data capacity each may keep. */
constexpr size_t max_spare_records = 64;
constexpr size_t max_spare_capacity = 64 * 1024;
/* Identities of finished files are passed to the writer in batches. */
constexpr size_t identity_batch = 1024;
/* How long the thread looks out for the next file before it sleeps. */
constexpr std::chrono::microseconds spin_time{200};

/* ---- One file's steps, as the writer's own finishing would take them ---- */

void fail(step_outcome &o, int status, int error_number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void fail(step_outcome &o, int status, int error_number, const char *format, ...) {
    o.status = __kofrel_worst_status(o.status, status);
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
        const ssize_t n = ::write(f.fd, p, left);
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
    if (::fstat(f.fd, &st) != 0)
        return;
    f.examined = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (f.set_owner && st.st_uid == f.uid && st.st_gid == f.gid)
        f.set_owner = false;
}

void finish_file(late_file &f) {
    if (f.examine)
        examine(f);
    write_data(f);
    if (__kofrel_disk_restore_size(f.fd, f.position, f.declared_size, f.finish_outcome)) {
        if (f.set_owner && ::fchown(f.fd, f.uid, f.gid) != 0)
            fail(f.finish_outcome, KOFREL_WARN, errno, "Can't set user=%d/group=%d for %s",
                          static_cast<int>(f.uid), static_cast<int>(f.gid), f.target.c_str());
        if (f.set_times && ::futimens(f.fd, f.times) != 0)
            fail(f.finish_outcome, KOFREL_WARN, errno, "Can't update time for %s", f.target.c_str());
    }
    ::close(f.fd);
    f.fd = -1;
}

bool failed(const late_file &f) {
    return f.data_outcome.status != KOFREL_OK || f.finish_outcome.status != KOFREL_OK;
}

void clear_record(late_file &f) {
    f.data.clear();
    if (f.data.capacity() > max_spare_capacity)
        std::vector<char>().swap(f.data);
    f.position = 0;
    f.examine = f.examined = false;
    f.set_owner = false;
    f.set_times = false;
    for (step_outcome *o : {&f.data_outcome, &f.finish_outcome}) {
        o->status = KOFREL_OK;
        o->error_number = 0;
        o->message.clear();
    }
}

} // namespace

/* ---- The thread and its queue ---------------------------------------------- */

class disk_finisher {
public:
    disk_finisher(kofrel_write_disk_reporter *reporter, void *data)
        : reporter_(reporter), reporter_data_(data) {}
    disk_finisher(const disk_finisher &) = delete;
    disk_finisher &operator=(const disk_finisher &) = delete;

    ~disk_finisher() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable())
            thread_.join(); /* the thread empties the queue first */
    }

    std::unique_ptr<late_file> take_record() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!spare_.empty()) {
                std::unique_ptr<late_file> f = std::move(spare_.back());
                spare_.pop_back();
                return f;
            }
        }
        return std::make_unique<late_file>();
    }

    void hand_over(std::unique_ptr<late_file> f) noexcept {
        if (!thread_started_ && !start_thread()) {
            finish_file(*f);
            std::lock_guard<std::mutex> guard(lock_);
            settle(std::move(f));
            return;
        }
        std::unique_lock<std::mutex> guard(lock_);
        const size_t size = f->data.size();
        while (in_flight_ > 0 &&
               (in_flight_ >= max_queued_files || queued_bytes_ + size > max_queued_bytes))
            wait_for_progress(guard);
        try {
            queue_.push_back(std::move(f));
        } catch (const std::bad_alloc &) {
            guard.unlock();
            if (f)
                finish_file(*f); /* its report, if any, is lost with the memory */
            return;
        }
        queued_bytes_ += size;
        ++in_flight_;
        queued_count_.fetch_add(1, std::memory_order_release);
        if (thread_sleeping_)
            work_.notify_one();
    }

    /* True when it had to wait for files in flight. */
    bool wait() {
        bool waited = false;
        {
            std::unique_lock<std::mutex> guard(lock_);
            while (in_flight_ > 0) {
                waited = true;
                wait_for_progress(guard);
            }
        }
        deliver();
        return waited;
    }

    void deliver() {
        if (delivering_ || failed_count_.load(std::memory_order_acquire) == 0)
            return;
        delivering_ = true;
        for (;;) {
            std::unique_ptr<late_file> f;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (failed_.empty())
                    break;
                f = std::move(failed_.front());
                failed_.pop_front();
                failed_count_.fetch_sub(1, std::memory_order_release);
            }
            report(*f);
            std::lock_guard<std::mutex> guard(lock_);
            recycle(std::move(f));
        }
        delivering_ = false;
    }

    size_t identity_count() const { return identity_count_.load(std::memory_order_relaxed); }

    /* The identities of the files finished so far, added to `files`. */
    void collect_identities(std::unordered_set<file_identity, file_identity_hash> &files) noexcept {
        std::vector<file_identity> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            batch.swap(identities_);
            identity_count_.store(0, std::memory_order_relaxed);
        }
        try {
            files.insert(batch.begin(), batch.end());
        } catch (const std::bad_alloc &) {
            /* those files cannot take data through a hard link then */
        }
    }

private:
    void report(const late_file &f) const {
        kofrel_write_disk_report r{};
        r.pathname = f.pathname.c_str();
        const step_outcome &d = f.data_outcome, &e = f.finish_outcome;
        r.data_status = d.status;
        r.data_errno = d.error_number;
        r.data_message = d.status != KOFREL_OK ? d.message.c_str() : nullptr;
        r.finish_status = e.status;
        r.finish_errno = e.error_number;
        r.finish_message = e.status != KOFREL_OK ? e.message.c_str() : nullptr;
        reporter_(reporter_data_, &r);
    }

    /* Signals stay with the caller's threads, except those the kernel
     * raises for the write itself (a file over the size limit). */
    bool start_thread() {
        thread_started_ = true;
        sigset_t blocked, old;
        sigfillset(&blocked);
        for (int s : {SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            sigdelset(&blocked, s);
        pthread_sigmask(SIG_SETMASK, &blocked, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread_.joinable();
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                /* A record may have come just as the spinning ended. */
                if (spin_for_work(guard) || !queue_.empty() || stopping_)
                    continue;
                thread_sleeping_ = true;
                work_.wait(guard);
                thread_sleeping_ = false;
            }
            if (queue_.empty())
                return;
            std::unique_ptr<late_file> f = std::move(queue_.front());
            queue_.pop_front();
            queued_count_.fetch_sub(1, std::memory_order_relaxed);
            guard.unlock();
            finish_file(*f);
            guard.lock();
            queued_bytes_ -= f->data.size();
            --in_flight_;
            settle(std::move(f));
            if (caller_waiting_)
                progress_.notify_one();
        }
    }

    /* Files come one after the other while the caller extracts: looking out
     * for the next one a little while costs less than sleeping and being
     * woken for each.  Entered and left with the lock held; true when a
     * record came. */
    bool spin_for_work(std::unique_lock<std::mutex> &guard) {
        guard.unlock();
        const auto until = std::chrono::steady_clock::now() + spin_time;
        bool came = false;
        for (unsigned i = 1;; ++i) {
            if (queued_count_.load(std::memory_order_acquire) > 0) {
                came = true;
                break;
            }
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
                break;
            pause_briefly();
        }
        guard.lock();
        return came;
    }

    static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    /* With the lock held. */
    void wait_for_progress(std::unique_lock<std::mutex> &guard) {
        caller_waiting_ = true;
        progress_.wait(guard);
        caller_waiting_ = false;
    }

    /* With the lock held: the file's identity goes to the writer; a failed
     * record waits for its report, any other goes back to the spares. */
    void settle(std::unique_ptr<late_file> f) noexcept {
        if (f->examined) {
            try {
                identities_.emplace_back(f->dev, f->ino);
                identity_count_.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::bad_alloc &) {
                /* the file cannot take data through a hard link then */
            }
        }
        if (!failed(*f)) {
            recycle(std::move(f));
            return;
        }
        try {
            failed_.push_back(std::move(f));
            failed_count_.fetch_add(1, std::memory_order_release);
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

    kofrel_write_disk_reporter *reporter_;
    void *reporter_data_;

    std::mutex lock_;
    std::condition_variable work_;     /* the thread waits for records */
    std::condition_variable progress_; /* the caller waits for room or the end */
    std::deque<std::unique_ptr<late_file>> queue_, failed_, spare_;
    std::atomic<size_t> failed_count_{0};
    std::atomic<size_t> queued_count_{0}; /* queue_.size(), for spinning */
    std::vector<file_identity> identities_;
    std::atomic<size_t> identity_count_{0};
    size_t in_flight_ = 0; /* queued or being finished */
    size_t queued_bytes_ = 0;
    bool thread_sleeping_ = false;
    bool caller_waiting_ = false;
    bool stopping_ = false;
    std::thread thread_;

    /* The caller's thread only. */
    bool thread_started_ = false;
    bool delivering_ = false; /* a reporter that calls back in gets nothing new */
};

void disk_finisher_deleter::operator()(disk_finisher *f) const noexcept {
    std::unique_ptr<disk_finisher> owned(f);
}

/* ---- The writer's side --------------------------------------------------------- */

std::unique_ptr<late_file> __kofrel_disk_late_record(kofrel_write_disk *a) {
    if (!a->finisher)
        return nullptr;
    try {
        return a->finisher->take_record();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void __kofrel_disk_hand_over(kofrel_write_disk *a, std::unique_ptr<late_file> f) {
    a->finisher->hand_over(std::move(f));
}

bool __kofrel_disk_wait_for_finisher(kofrel_write_disk *a) {
    if (!a->finisher)
        return false;
    const bool waited = a->finisher->wait();
    a->finisher->collect_identities(a->extracted_files);
    return waited;
}

void __kofrel_disk_deliver_reports(kofrel_write_disk *a) {
    if (!a->finisher)
        return;
    a->finisher->deliver();
    if (a->finisher->identity_count() >= identity_batch)
        a->finisher->collect_identities(a->extracted_files);
}

extern "C" int kofrel_write_disk_set_finisher(kofrel_handle *h,
                                              kofrel_write_disk_reporter *reporter,
                                              void *private_data) {
    kofrel_write_disk *a =
        __kofrel_write_disk_cast(h, KOFREL_STATE_HEADER, "kofrel_write_disk_set_finisher");
    __kofrel_disk_wait_for_finisher(a);
    a->finisher.reset();
    if (reporter == nullptr)
        return KOFREL_OK;
    try {
        a->finisher.reset(std::make_unique<disk_finisher>(reporter, private_data).release());
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate the finisher");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

extern "C" int kofrel_write_disk_wait(kofrel_handle *h) {
    kofrel_write_disk *a = __kofrel_write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_wait");
    __kofrel_disk_wait_for_finisher(a);
    return KOFREL_OK;
}
