/*
 * Answers how many descriptors the process may hold and holds now, and keeps the releasers that
 * close idle holders at a shortage. Each share starts from a fresh reading of the limit and leaves
 * the arithmetic to descriptor_shares. Releases walk the list under a shared lock while adding or
 * dropping a releaser takes it exclusively, so a callback cannot go away while it runs.
 */
#include "platform/descriptor_budget.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace npc {

struct DescriptorBudget::Releaser::Entry {
  std::string name;
  Reach reach;
  std::function<std::size_t(std::size_t)> close_idle;
};

namespace {
// Set while this thread runs the releasers: a releaser whose close opens a file and runs short
// does not ask them again.
thread_local bool releasing = false;
}  // namespace

// Left undestroyed so that a Releaser dropped during exit still finds the mutex and the list.
DescriptorBudget& DescriptorBudget::process() {
  static DescriptorBudget* const budget = new DescriptorBudget;
  return *budget;
}

std::optional<std::size_t> DescriptorBudget::limit() {
#ifndef _WIN32
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(descriptors.rlim_cur);
#else
  return std::nullopt;
#endif
}

std::size_t DescriptorBudget::model_connections_per_handle(std::size_t handles) {
  return descriptor_shares::model_connections_per_handle(limit(), handles);
}

std::size_t DescriptorBudget::store_connections(std::optional<std::size_t> held_by_others) {
  return descriptor_shares::store_connections(limit().value_or(descriptor_shares::kUnlimitedStandIn), held_by_others);
}

std::size_t DescriptorBudget::store_loads() {
  return descriptor_shares::store_loads(limit().value_or(descriptor_shares::kUnlimitedStandIn));
}

std::optional<std::size_t> DescriptorBudget::descriptors_open() {
#ifndef _WIN32
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::size_t entries = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing's own makes four entries
    // and the result is 3.
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(listing);
  return entries > 0 ? entries - 1 : 0;  // less the listing's own
#else
  return std::nullopt;
#endif
}

bool DescriptorBudget::descriptor_left() {
#ifndef _WIN32
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A failure for another reason, such as a missing /dev/null, does not count as a shortage.
  if (probe < 0) return !is_shortage(errno);
  ::close(probe);
#endif
  return true;
}

bool DescriptorBudget::is_shortage(int error) { return error == EMFILE || error == ENFILE; }

DescriptorBudget::Releaser DescriptorBudget::add_releaser(std::string name, Reach reach,
                                                          std::function<std::size_t(std::size_t)> close_idle) {
  std::unique_lock lock(mutex_);
  releasers_.push_back(Releaser::Entry{std::move(name), reach, std::move(close_idle)});
  // List iterators stay valid while other entries come and go, so the Releaser can keep its place.
  return Releaser(this, std::prev(releasers_.end()));
}

std::size_t DescriptorBudget::release(Reach reach) {
  if (releasing) return 0;
  releasing = true;
  std::size_t closed = 0;
  {
    // Several threads may release at once. A callback must not add or drop a releaser: that needs
    // this mutex exclusively.
    std::shared_lock lock(mutex_);
    for (Releaser::Entry& releaser : releasers_) {
      // Relies on the order of Reach: asking for stores runs the connection releasers too.
      if (releaser.reach > reach) continue;
      try {
        closed += releaser.close_idle(descriptor_shares::kClosedPerRelease);
      } catch (...) {
        // A releaser that failed freed nothing; the others may still.
      }
    }
  }
  releasing = false;
  return closed;
}

DescriptorBudget::Releaser::Releaser(Releaser&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), place_(other.place_) {}

DescriptorBudget::Releaser& DescriptorBudget::Releaser::operator=(Releaser&& other) noexcept {
  if (this != &other) {
    drop();
    budget_ = std::exchange(other.budget_, nullptr);
    place_ = other.place_;
  }
  return *this;
}

DescriptorBudget::Releaser::~Releaser() { drop(); }

void DescriptorBudget::Releaser::drop() noexcept {
  if (budget_ == nullptr) return;
  // Waits until releases under way have left the list.
  std::unique_lock lock(budget_->mutex_);
  budget_->releasers_.erase(place_);
  budget_ = nullptr;
}

}  // namespace npc
