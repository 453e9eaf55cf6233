/*
 * Looks a name up in a folder by its lower-case form, either by scanning the folder or from a
 * listing kept in memory. A lookup first applies the waiting inotify notices to the kept listings,
 * then uses the folder's listing if there is one. Otherwise it scans, and a folder with enough
 * names is watched, scanned again and kept. One process-wide object holds the listings under a
 * mutex, and when too many are kept the least recently used is dropped.
 */
#include "platform/base/folder_names.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/base/text_case.h"

namespace platform {
namespace {

// Folders with fewer entries are scanned on every lookup: cheap, and it spends no notice instance
// (the kernel grants each user only a few).
constexpr size_t kListedFromEntries = 64;
constexpr size_t kMaxListedFolders = 256;
// A rename inside the folder arrives as IN_MOVED_FROM and IN_MOVED_TO. The two SELF notices tell
// that the path may no longer lead to the listed folder, and IN_ONLYDIR makes the watch fail on
// anything but a folder.
constexpr std::uint32_t kNoticeMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

using Names = std::map<std::string, std::set<std::string>>;  // lower case -> names as they are

// Kept outside the class because it is read after the listings object is destroyed; an atomic bool
// has no destructor of its own to run.
std::atomic<bool> g_listingsGone{false};

class FolderListings {
public:
    ~FolderListings() {
        g_listingsGone = true;
        Reset();
    }

    static bool Scan(const std::filesystem::path& folder, Names& names) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::string candidate = entry.path().filename().string();
            names[ToLowerCase(candidate)].insert(std::move(candidate));
        }
        return !ec;
    }

    // Where several entries differ only in case, the set's order decides: of a.txt and A.txt it
    // gives A.txt, since capitals sort first.
    static std::optional<std::string> First(const Names& names, const std::string& name) {
        auto it = names.find(ToLowerCase(name));
        if (it == names.end() || it->second.empty()) return std::nullopt;
        return *it->second.begin();
    }

    std::optional<std::string> Find(const std::filesystem::path& folder, const std::string& name) {
        std::lock_guard lock(mutex_);
        if (pid_ != getpid()) Reset();  // a forked child shares the parent's notices: start anew
        // Must come before the listing is used, or a name created or deleted since the last lookup
        // would be answered wrongly.
        Drain();
        const std::string key = folder.string();
        auto it = listings_.find(key);
        if (it == listings_.end()) {
            Listing listing;
            // The size counts lower-case names, so entries that differ only in case count once.
            // With 63 the scan just made answers and nothing is kept; with 64 the folder goes on
            // to be watched.
            if (!Scan(folder, listing.names) || listing.names.size() < kListedFromEntries)
                return First(listing.names, name);
            // Watch, then list again: a change made during the listing arrives as a notice later.
            const int watch = Watch(folder);
            // inotify gives the same number for a folder already watched, as when it is reached by
            // a second path. That number belongs to the other key's listing, so this lookup is
            // answered from its scan and the watch is left alone.
            if (watch < 0 || byWatch_.contains(watch)) return First(listing.names, name);
            listing.names.clear();
            if (!Scan(folder, listing.names)) {
                inotify_rm_watch(fd_, watch);
                return First(listing.names, name);
            }
            if (listings_.size() >= kMaxListedFolders) Forget(order_.front());
            listing.watch = watch;
            order_.push_back(key);
            listing.place = std::prev(order_.end());
            byWatch_[watch] = key;
            it = listings_.emplace(key, std::move(listing)).first;
        } else {
            order_.splice(order_.end(), order_, it->second.place);  // the least used goes first
        }
        return First(it->second.names, name);
    }

private:
    struct Listing {
        int watch = -1;
        Names names;
        std::list<std::string>::iterator place;
    };

    // Opens the notice instance on first need, so a process that meets only small folders never
    // takes one.
    int Watch(const std::filesystem::path& folder) {
        if (fd_ < 0) {
            fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            pid_ = getpid();
        }
        return fd_ < 0 ? -1 : inotify_add_watch(fd_, folder.c_str(), kNoticeMask);
    }

    // The key may be a reference into order_ itself, as when the oldest listing is dropped, so it
    // must not be read once its place has been erased.
    void Forget(const std::string& key) {
        auto it = listings_.find(key);
        if (it == listings_.end()) return;
        inotify_rm_watch(fd_, it->second.watch);
        byWatch_.erase(it->second.watch);
        order_.erase(it->second.place);
        listings_.erase(it);
    }

    // In a forked child this closes only the child's copy of the descriptor; the parent's watches
    // go on.
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        pid_ = getpid();
        listings_.clear();
        byWatch_.clear();
        order_.clear();
    }

    void Drain() {
        if (fd_ < 0) return;
        alignas(inotify_event) std::array<char, 16384> buffer;
        for (;;) {
            // The descriptor does not block, so an empty queue ends the loop with -1. A read
            // returns whole notices, and the buffer has room for many of the longest names.
            const ssize_t n = read(fd_, buffer.data(), buffer.size());
            if (n <= 0) return;  // nothing waiting
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    // Notices were lost: no listing can be trusted any more.
                    Reset();
                    // Reset has closed the descriptor and emptied the tables, so the rest of the
                    // buffer no longer refers to anything.
                    return;
                }
                auto owner = byWatch_.find(event->wd);
                // Notices still queued for a watch that was since removed end up here.
                if (owner == byWatch_.end()) continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    // Passes a copy because Forget erases the byWatch_ entry that owns the string.
                    Forget(std::string(owner->second));
                    continue;
                }
                if (event->len == 0) continue;
                Names& names = listings_[owner->second].names;
                const std::string name(event->name);
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    // A file created between the watch and the second scan is both listed and
                    // noticed; the set takes the repeat without harm.
                    names[ToLowerCase(name)].insert(name);
                } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    auto it = names.find(ToLowerCase(name));
                    if (it != names.end() && it->second.erase(name) > 0 && it->second.empty())
                        names.erase(it);
                }
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    pid_t pid_ = getpid();
    // Each kept listing has one entry in all three containers, joined by its watch number and its
    // place in order_; add and remove them together.
    std::unordered_map<std::string, Listing> listings_;
    std::unordered_map<int, std::string> byWatch_;
    std::list<std::string> order_;  // least recently used listing first
};

}  // namespace

std::optional<std::string> FindNameNoCase(const std::filesystem::path& folder, const std::string& name) {
    // A lookup from another static object's destructor, after this one's, scans as small folders do.
    static FolderListings listings;
    if (g_listingsGone.load()) {
        Names names;
        FolderListings::Scan(folder, names);
        return FolderListings::First(names, name);
    }
    return listings.Find(folder, name);
}

}  // namespace platform
