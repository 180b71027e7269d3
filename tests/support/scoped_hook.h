// Replaces a hook for the lifetime of the object and puts the previous one
// back at its end, so a failed assertion cannot leave the replacement behind
// for later tests:
//   ScopedHook free_hook(gen_free_hook, record_free);
#ifndef SCOPED_HOOK_H
#define SCOPED_HOOK_H

template <typename Hook>
class ScopedHook {
 public:
  template <typename Replacement>
  ScopedHook(Hook &hook, Replacement replacement) : hook_(hook), saved_(hook) {
    hook = replacement;
  }
  ~ScopedHook() { hook_ = saved_; }
  ScopedHook(const ScopedHook &) = delete;
  ScopedHook &operator=(const ScopedHook &) = delete;

 private:
  Hook &hook_;
  Hook saved_;
};

template <typename Hook, typename Replacement>
ScopedHook(Hook &, Replacement) -> ScopedHook<Hook>;

#endif
