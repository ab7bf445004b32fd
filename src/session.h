#pragma once
// Sign-in generations: lets slow sign-in work tell whether its result is still wanted.

#include <cstdint>
#include <mutex>

namespace lumacast {

class SessionState {
 public:
  // Starts a new generation and clears the signed-in flag.
  std::uint64_t next_generation();
  // Marks `generation` as signed in when it is still the current one.
  bool confirm_generation(std::uint64_t generation);
  bool is_signed_in() const;
  std::uint64_t current_generation() const;
  // Ends `generation` (as next_generation would) when it is still the current one.
  bool expire_generation(std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool signed_in_ = false;
};

}  // namespace lumacast
