/*
 * Fills fixed sentence patterns with words chosen by a hash, without any global random state. The
 * two line functions turn their numbers into a seed, and a Picker then draws one word after
 * another from the lists. The same numbers therefore give the same line in any thread and in any
 * order of calls.
 */
#include "dialogue_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace npc::load {
namespace {

// The length of a list is the modulus of its draws, so adding, removing or moving words changes
// the generated lines.
constexpr std::array<std::string_view, 16> kAdjectives = {
    "old", "rusty", "silver", "broken", "hidden", "cursed", "ancient", "bright",
    "quiet", "heavy", "strange", "golden", "wooden", "stolen", "frozen", "lucky"};
constexpr std::array<std::string_view, 24> kNouns = {
    "sword", "key", "map", "ring", "lantern", "horse", "letter", "shield", "amulet", "barrel", "boat", "bell",
    "dagger", "cloak", "crown", "scroll", "goblet", "helmet", "bow", "wagon", "coin", "book", "axe", "potion"};
constexpr std::array<std::string_view, 16> kPlaces = {
    "mill", "marsh", "forge", "tavern", "bridge", "chapel", "harbour", "tower",
    "market", "cellar", "orchard", "quarry", "gate", "well", "barracks", "library"};
constexpr std::array<std::string_view, 12> kVerbs = {"found", "lost",  "sold",   "buried", "mended", "hid",
                                                     "saw",   "stole", "bought", "carried", "dropped", "traded"};
constexpr std::array<std::string_view, 8> kTimes = {"yesterday", "at dawn",       "last winter", "during the storm",
                                                    "at dusk",   "before the war", "this morning", "long ago"};

// SplitMix64: a fast, well-mixed hash of a 64-bit value.
std::uint64_t mix(std::uint64_t x) {
  // Each step can be undone in wrapping 64-bit arithmetic, so different inputs give different
  // results. Without the addition, 0 would map to 0.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Draws successive words from one hash stream.
class Picker {
 public:
  explicit Picker(std::uint64_t seed) : state_(mix(seed)) {}
  template <std::size_t N>
  std::string_view operator()(const std::array<std::string_view, N>& words) {
    // Advanced before each draw, so two draws from the same list, such as the two nouns of a
    // memory line, are separate choices and may still coincide.
    state_ = mix(state_);
    return words[state_ % N];
  }

 private:
  std::uint64_t state_;
};

// Multiplying `a` keeps swapped numbers apart: (0, 1) gives 1 and (1, 0) gives 0x100000001b3
// before mixing. `stream` separates the two kinds of line for equal numbers.
std::uint64_t seed_of(std::uint64_t stream, std::size_t a, std::size_t b) {
  return mix(stream ^ mix(static_cast<std::uint64_t>(a) * 0x100000001b3ull + b));
}

}  // namespace

std::string memory_line(std::size_t pair, std::size_t index) {
  Picker pick(seed_of(1, pair, index));
  // Each pick is a statement of its own, which fixes the order of the draws; reordering them would
  // change the text.
  std::string line = "I ";
  line += pick(kVerbs);
  line += " the ";
  line += pick(kAdjectives);
  line += ' ';
  line += pick(kNouns);
  line += " near the ";
  line += pick(kPlaces);
  line += ' ';
  line += pick(kTimes);
  line += ", and the ";
  line += pick(kNouns);
  line += " was ";
  line += pick(kAdjectives);
  line += '.';
  return line;
}

std::string player_line(std::size_t client, std::size_t sequence) {
  Picker pick(seed_of(2, client, sequence));
  std::string line = "Have you seen the ";
  line += pick(kAdjectives);
  line += ' ';
  line += pick(kNouns);
  line += " that somebody ";
  line += pick(kVerbs);
  line += " by the ";
  line += pick(kPlaces);
  line += ' ';
  line += pick(kTimes);
  line += '?';
  return line;
}

}  // namespace npc::load
