// The tokenizer.json document, parsed in time linear in its size.
//
// The ordered document type looks keys up by a linear scan, and its own
// parser checks every new key against all the earlier ones: a vocabulary of n
// entries costs n^2 / 2 string comparisons (about 60 s at 250k entries). This
// builder appends keys in document order and finds duplicates through a hash
// index, built once an object outgrows a short scan.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizers/detail/json.hpp"

namespace tokenizers::detail {
namespace {

class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  // As the library's own parser does: the caller catches the library's exception.
  template <typename Exception>
  [[noreturn]] bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // Objects up to this size find a duplicate key by scanning.
  static constexpr std::size_t kScanMax = 16;

  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> position, once large
  };

  bool open(Json container) {
    Json* placed = place(std::move(container));
    stack_.push_back(Open{placed, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // Stores `value` where the document is: the root, the open array's end, or
  // the open object's pending key (a repeated key keeps its first place and
  // takes the last value, as the ordered type's own parser does).
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = top.value->get_ref<Json::object_t&>();
    auto& entries = static_cast<Json::object_t::Container&>(object);
    if (std::size_t at = find(top, entries); at != entries.size()) {
      entries[at].second = std::move(value);
      return &entries[at].second;
    }
    if (top.index) top.index->emplace(key_, entries.size());
    entries.emplace_back(std::move(key_), std::move(value));
    if (!top.index && entries.size() > kScanMax) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      top.index->reserve(entries.size() * 2);
      for (std::size_t i = 0; i < entries.size(); ++i) top.index->emplace(entries[i].first, i);
    }
    return &entries.back().second;
  }

  std::size_t find(const Open& top, const Json::object_t::Container& entries) const {
    if (top.index) {
      auto it = top.index->find(key_);
      return it == top.index->end() ? entries.size() : it->second;
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key_) return i;
    return entries.size();
  }

  Json& root_;
  std::vector<Open> stack_;
  std::string key_;
};

}  // namespace

Json parse_document(std::string_view text) {
  Json root;
  DocumentBuilder builder(root);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return root;
}

}  // namespace tokenizers::detail
