#pragma once
// EvictionOrder: the order in which a cache of open stores closes its idle keys.
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace npc {

// The open keys of a cache and the order they close in, told what happens to each key and
// asked for victims. Two lists, each least recently leased first: the keys leased once since
// they opened, and those leased again (or opened again soon after a close). Victims come from
// the first list, unless the second holds more than three times as many keys: so a key leased
// twice long ago does not stay open for good over the keys in use now. The keys closed last,
// at most as many as are open, are remembered: one that opens again while remembered counts
// as leased again, since it was closed too soon. Holds keys only; not thread-safe (its owner's
// lock guards it).
class EvictionOrder {
 public:
  // `key`, not open, has opened: leased once, or again when it closed recently.
  void opened(const std::string& key);

  // The open `key` was leased once more: it goes to the end of the keys leased again.
  void leased(const std::string& key);

  // The open `key` closed to make room: it leaves the order and is remembered as closed.
  void closed(const std::string& key);

  // The open `key` went for good (its pair was erased): it leaves the order, not remembered.
  void forgotten(const std::string& key);

  // How many keys are open.
  std::size_t size() const { return once_.size() + again_.size(); }

  // One pass over the open keys in closing order. A key passed over (busy now) is not offered
  // again in the same pass. The order must change only through the pass while it lasts.
  class Pass {
   public:
    // The next victim among the keys not yet offered: the first for which `closable(key)` is
    // true, which is then closed (as closed(key)); none when no key is left.
    std::optional<std::string> next(const std::function<bool(const std::string&)>& closable);

   private:
    friend class EvictionOrder;
    explicit Pass(EvictionOrder& order);
    std::optional<std::string> take_from(std::list<std::string>& keys, std::list<std::string>::iterator& cursor,
                                         const std::function<bool(const std::string&)>& closable);
    EvictionOrder& order_;
    std::list<std::string>::iterator next_once_;
    std::list<std::string>::iterator next_again_;
  };
  Pass victims() { return Pass(*this); }

 private:
  struct Place {
    std::list<std::string>::iterator at;
    bool again = false;  // in again_ rather than once_
  };
  void remove(const std::string& key);

  std::list<std::string> once_;
  std::list<std::string> again_;
  std::unordered_map<std::string, Place> places_;
  std::list<std::string> closed_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> closed_places_;
};

}  // namespace npc
