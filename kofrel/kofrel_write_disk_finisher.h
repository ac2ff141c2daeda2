/*
 * kofrel_write_disk_finisher.h: internal to the library.
 *
 * The disk writer's finisher as the writer sees it: the record of a file
 * handed over, what the finisher asks of the writer in return (a small
 * interface the writer implements), and the writer's hold on it (hand a
 * file over, wait for a path or for all, deliver the results).  The
 * finisher knows nothing else of the writer.
 */
#ifndef KOFREL_WRITE_DISK_FINISHER_H_INCLUDED
#define KOFREL_WRITE_DISK_FINISHER_H_INCLUDED

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */
#include "kofrel_write_disk_fd.h"

/* Files the finisher's threads take below this size have their data held in
 * memory until the entry is finished. */
constexpr int64_t late_data_limit = 256 * 1024;

/* A new regular file whose writing, owner, times and close were handed to
 * the finisher's threads: the data held for it and what is left to do, then
 * how the data and the finishing went. */
struct late_file {
    /* Set when the file is still to be created, by the finisher's threads,
     * at `target` relative to the working directory; a creation that fails
     * leaves the whole entry (kept in `entry`) to the caller's thread,
     * which takes it the ordinary way, replacement ladder and all. */
    bool create = false;
    mode_t create_mode = 0;
    resolve_rules rules;
    int create_error = 0;
    kofrel_entry_ptr entry;

    unique_fd fd;
    std::vector<char> data;   /* written from `position` on */
    int64_t position = 0;     /* where the descriptor stands */
    int64_t declared_size = 0;
    bool examine = false;   /* the file's status is still to be taken */
    bool set_owner = false; /* when examining: unless it already has them */
    uid_t uid = 0;
    gid_t gid = 0;
    bool set_times = false;
    struct timespec times[2] = {};
    std::string pathname; /* the entry's, as the caller gave it */
    std::string target;   /* the cleaned path, for messages */

    step_outcome header_outcome; /* when the creation was taken again */
    step_outcome data_outcome;
    step_outcome finish_outcome;
    bool examined = false; /* dev and ino hold the file's identity */
    dev_t dev = 0;
    ino_t ino = 0;

    /* The finisher's bookkeeping: the place in the order of hand-over, and
     * whether a thread is done with the file. */
    uint64_t sequence = 0;
    std::atomic<bool> done{false};
};

namespace kofrel {

/* What the finisher asks of the writer it works for, always on the
 * caller's thread and in the order the files were handed over. */
class finisher_host {
public:
    virtual ~finisher_host() = default;
    /* A file the finisher made or finished has this identity (for the
     * guard that lets data through a hard link only into such files). */
    virtual void file_made(file_identity id) noexcept = 0;
    /* Takes a creation the threads could not make again the ordinary way,
     * with its data and finishing, and fills the record's outcomes. */
    virtual void retry_creation(late_file &f) = 0;
};

class disk_finisher; /* kofrel_write_disk_finisher.cpp */

/* The writer's hold on its finisher.  Without one (none was set, or it
 * was stopped) every call does nothing and no record is given out. */
class finisher_link {
public:
    explicit operator bool() const noexcept { return finisher_ != nullptr; }

    /* A finisher for the files handed over from now on, reporting failed
     * ones to `reporter`; throws std::bad_alloc.  Its threads start with
     * the first file. */
    void start(std::unique_ptr<finisher_host> host, kofrel_write_disk_reporter *reporter,
               void *reporter_data);
    /* Waits for the files handed over, delivers their reports and ends the
     * threads. */
    void stop();

    /* A record for holding an entry's data, or null. */
    std::unique_ptr<late_file> take_record() noexcept;
    /* Hands a filled record over (finishing it right here when no thread
     * could be started; its report comes the same way). */
    void hand_over(std::unique_ptr<late_file> f) noexcept;
    /* Waits for every file handed over, when there are any, and delivers
     * the reports; true when it had to wait (what the disk shows may have
     * changed). */
    bool wait();
    /* Waits when the cleaned `path` may meet a file still to be created:
     * the same path, or one inside the other. */
    void wait_for_path(const std::string &path);
    /* Waits when any file handed over is still to be created. */
    void wait_for_creations();
    /* Delivers the reports of the files finished so far. */
    void deliver();

private:
    struct deleter {
        void operator()(disk_finisher *f) const noexcept;
    };
    std::unique_ptr<disk_finisher, deleter> finisher_;
};

} // namespace kofrel

#endif /* KOFREL_WRITE_DISK_FINISHER_H_INCLUDED */
