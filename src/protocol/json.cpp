// The value model: arena, member look-up and object building.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/json.h"

namespace kavri::json {

struct Arena::Block {
  Block* next;
  std::size_t size;  // usable bytes after the header
};

namespace {

constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = std::size_t{1} << 24;

}  // namespace

Arena::Arena(Arena&& other) noexcept : head_(other.head_), cursor_(other.cursor_), end_(other.end_) {
  other.head_ = nullptr;
  other.cursor_ = other.end_ = nullptr;
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    this->~Arena();
    new (this) Arena(std::move(other));
  }
  return *this;
}

Arena::~Arena() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* Arena::allocate(std::size_t size, std::size_t align) {
  auto at = reinterpret_cast<std::uintptr_t>(cursor_);
  std::uintptr_t aligned = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  if (cursor_ != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(end_)) {
    cursor_ = reinterpret_cast<char*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }
  return allocate_slow(size, align);
}

void* Arena::allocate_slow(std::size_t size, std::size_t align) {
  // Blocks double up to a ceiling, so a large document costs few allocations
  // and a small one little memory.
  std::size_t previous = head_ != nullptr ? head_->size : kFirstBlock / 2;
  std::size_t wanted = std::min(previous * 2, kLargestBlock);
  if (size + align > wanted) wanted = size + align;
  void* memory = std::malloc(sizeof(Block) + wanted);
  if (memory == nullptr) throw std::bad_alloc();
  auto* block = static_cast<Block*>(memory);
  block->next = head_;
  block->size = wanted;
  head_ = block;
  cursor_ = reinterpret_cast<char*>(block + 1);
  end_ = cursor_ + wanted;
  return allocate(size, align);
}

std::string_view Arena::copy_string(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

namespace {

bool key_less(const Member& member, std::string_view key) { return member.key < key; }

}  // namespace

const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  std::span<const Member> all = members();
  auto it = std::lower_bound(all.begin(), all.end(), key, key_less);
  if (it == all.end() || it->key != key) return nullptr;
  return &it->value;
}

Value make_object(Arena& arena, std::initializer_list<Member> members) {
  Member* out = arena.allocate_array<Member>(members.size());
  std::size_t count = 0;
  for (const Member& m : members) {
    Member* end = out + count;
    Member* it = std::lower_bound(out, end, m.key, key_less);
    if (it != end && it->key == m.key) {
      it->value = m.value;
      continue;
    }
    std::move_backward(it, end, end + 1);
    *it = m;
    ++count;
  }
  return Value::object(out, count);
}

Value with_member(Arena& arena, const Value& object, std::string_view key, const Value& value) {
  std::span<const Member> old = object.members();
  auto at = std::lower_bound(old.begin(), old.end(), key, key_less);
  bool replace = at != old.end() && at->key == key;
  std::size_t count = old.size() + (replace ? 0 : 1);
  Member* out = arena.allocate_array<Member>(count);
  std::size_t before = static_cast<std::size_t>(at - old.begin());
  std::copy(old.begin(), at, out);
  out[before] = Member{key, value};
  std::copy(replace ? at + 1 : at, old.end(), out + before + 1);
  return Value::object(out, count);
}

}  // namespace kavri::json
