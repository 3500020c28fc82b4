#pragma once
// A mapping from text keys that keeps insertion order: iteration follows the order in which
// keys were first entered; assigning to a present key keeps its place; a key that is erased
// and entered again goes to the end. Lookups are hashed.
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dealwire::whenrule_templates {

template <class V>
class OrderedMap {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

 public:
  using value_type = std::pair<const std::string, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<std::string, V>> init) {
    for (auto& [k, v] : init) insert_or_assign(k, v);
  }
  OrderedMap(const OrderedMap& other) : items_(other.items_) { reindex(); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      items_ = other.items_;
      reindex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  V& at(std::string_view key) {
    if (auto* v = find(key)) return *v;
    throw std::out_of_range("no key '" + std::string(key) + "'");
  }
  const V& at(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    throw std::out_of_range("no key '" + std::string(key) + "'");
  }
  // The value under `key`, entered at the end with a default value when missing.
  V& operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return emplace_back(std::string(key), V{});
  }
  // Replaces the value of a present key in its place, or enters the key at the end.
  V& insert_or_assign(std::string_view key, V value) {
    if (auto* v = find(key)) return *v = std::move(value);
    return emplace_back(std::string(key), std::move(value));
  }
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto item = it->second;
    index_.erase(it);
    items_.erase(item);
    return true;
  }
  void clear() {
    index_.clear();
    items_.clear();
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  V& emplace_back(std::string key, V value) {
    items_.emplace_back(std::move(key), std::move(value));
    auto last = std::prev(items_.end());
    index_.emplace(std::string_view(last->first), last);
    return last->second;
  }
  void reindex() {
    index_.clear();
    for (auto it = items_.begin(); it != items_.end(); ++it) index_.emplace(std::string_view(it->first), it);
  }

  std::list<value_type> items_;
  // Keys view the texts held in items_, which never move.
  std::unordered_map<std::string_view, iterator, Hash, std::equal_to<>> index_;
};

}  // namespace dealwire::whenrule_templates
