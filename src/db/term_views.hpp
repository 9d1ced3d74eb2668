// A set of terms held as views of where they lie, open-addressed: the
// vocabulary's terms are gathered a file or a batch at a time, and a set of
// strings copied every term and allocated a node for each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

class TermViews {
 public:
  // Adds `term`, which must stay where it is while the set holds it.
  void insert(std::string_view term) {
    insert_kept(term, [](std::string_view same) { return same; });
  }
  // Adds a term that does not stay where it is: when it is new, `keep`
  // copies it somewhere it stays and returns the copy's view.
  template <class Keep>
  void insert_kept(std::string_view term, Keep&& keep) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(term) & mask;; at = (at + 1) & mask) {
      if (!slots_[at].data()) {
        slots_[at] = keep(term);
        ++count_;
        return;
      }
      if (slots_[at] == term) return;
    }
  }
  std::size_t size() const { return count_; }
  // The terms in key order; the set is empty afterwards (its room kept).
  std::vector<std::string_view> take_sorted() {
    std::vector<std::string_view> terms;
    terms.reserve(count_);
    for (std::string_view& slot : slots_)
      if (slot.data()) terms.push_back(std::exchange(slot, std::string_view()));
    count_ = 0;
    std::sort(terms.begin(), terms.end());
    return terms;
  }
  void clear() {
    std::fill(slots_.begin(), slots_.end(), std::string_view());
    count_ = 0;
  }

 private:
  void grow() {
    std::vector<std::string_view> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), std::string_view());
    count_ = 0;
    for (std::string_view term : old)
      if (term.data()) insert(term);
  }
  // A slot without data is free: a term's view into its list never lacks it.
  // It starts small (a search's pattern has a term or two) and keeps the
  // room it grew to.
  std::vector<std::string_view> slots_;
  std::size_t count_ = 0;
};

}  // namespace db
