/*
 * Tracks sign-in generations and a signed-in flag under one mutex: slow sign-in work takes a
 * number from next_generation, then confirm_generation or expire_generation acts only while no
 * newer generation has started.
 */
#include "session.h"

namespace lumacast {

std::uint64_t SessionState::next_generation() {
  std::lock_guard lock(mutex_);
  ++generation_;  // unsigned: wraps to 0 after the largest value
  signed_in_ = false;
  return generation_;
}

bool SessionState::confirm_generation(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return false;
  }
  signed_in_ = true;
  return true;
}

bool SessionState::is_signed_in() const {
  std::lock_guard lock(mutex_);
  return signed_in_;
}

std::uint64_t SessionState::current_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool SessionState::expire_generation(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return false;
  }
  // generation equals generation_ here, so this is the same step next_generation takes, and it
  // wraps to 0 likewise.
  generation_ = generation + 1;
  signed_in_ = false;
  return true;
}

}  // namespace lumacast
