// The value model: arena, member look-up and object building.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/secret_bytes.h"

#include "protocol/json.h"

namespace kavri::json {

struct Arena::Block {
  Block* next;
  std::size_t size;  // usable bytes after the header
  std::size_t used;  // bytes handed out, once the block is no longer the current one
};

namespace {

constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = std::size_t{1} << 16;  // 64 KiB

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
  // The values of a state are its plaintext: every byte handed out is wiped
  // before the block goes back, and no byte that was never touched.
  if (head_ != nullptr) head_->used = static_cast<std::size_t>(cursor_ - reinterpret_cast<char*>(head_ + 1));
  while (head_ != nullptr) {
    Block* next = head_->next;
    wipe_memory(head_ + 1, head_->used);
    std::free(head_);
    head_ = next;
  }
}

namespace {

char* align_up(char* at, std::size_t align) {
  auto address = reinterpret_cast<std::uintptr_t>(at);
  return reinterpret_cast<char*>((address + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
}

}  // namespace

Arena::Block* Arena::new_block(std::size_t usable) noexcept {
  if (usable > SIZE_MAX - sizeof(Block)) return nullptr;
  void* memory = std::malloc(sizeof(Block) + usable);
  if (memory == nullptr) return nullptr;
  auto* block = static_cast<Block*>(memory);
  block->size = usable;
  block->used = usable;
  return block;
}

std::span<char> Arena::try_reserve(std::size_t size) noexcept {
  Block* block = new_block(size);
  if (block == nullptr) return {};
  if (head_ != nullptr) head_->used = static_cast<std::size_t>(cursor_ - reinterpret_cast<char*>(head_ + 1));
  block->next = head_;
  head_ = block;
  cursor_ = reinterpret_cast<char*>(block + 1);
  end_ = cursor_ + size;
  return {cursor_, size};
}

std::span<char> Arena::reserve(std::size_t size) {
  std::span<char> block = try_reserve(size);
  if (block.data() == nullptr) throw std::bad_alloc();
  return block;
}

void* Arena::allocate_slow(std::size_t size, std::size_t align) {
  // A request larger than a quarter of the ceiling gets a block of its own,
  // linked behind the current block, which stays in use.
  if (head_ != nullptr && size + align > kLargestBlock / 4) {
    Block* own = new_block(size + align);
    if (own == nullptr) throw std::bad_alloc();
    own->next = head_->next;
    head_->next = own;
    return align_up(reinterpret_cast<char*>(own + 1), align);
  }
  // Blocks double up to a ceiling small enough for malloc to recycle them
  // cheaply: a large document costs no fresh pages per block, a small one
  // little memory.
  std::size_t previous = head_ != nullptr ? head_->size : kFirstBlock / 2;
  reserve(std::max(std::min(previous * 2, kLargestBlock), size + align));
  return allocate(size, align);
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
