// PDtraceRing: a double-ended queue kept in one ring that grows by doubling
// and never shrinks, so that queuing frames allocates nothing once the ring
// is big enough. Index 0 is the front.
#ifndef PDTRACE_RING_H
#define PDTRACE_RING_H

#include <stddef.h>

#include <vector>

template <class T>
class PDtraceRing {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T &operator[](size_t i) { return slots_[(front_ + i) & (slots_.size() - 1)]; }
  const T &operator[](size_t i) const { return slots_[(front_ + i) & (slots_.size() - 1)]; }
  T &front() { return (*this)[0]; }
  T &back() { return (*this)[count_ - 1]; }
  void push_front(const T &value) {
    if (count_ == slots_.size()) grow();
    front_ = (front_ + slots_.size() - 1) & (slots_.size() - 1);
    ++count_;
    (*this)[0] = value;
  }
  void push_back(const T &value) {
    if (count_ == slots_.size()) grow();
    ++count_;
    (*this)[count_ - 1] = value;
  }
  void pop_front() {
    front_ = (front_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void pop_back() { --count_; }
  void clear() { front_ = count_ = 0; }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = (*this)[i];
    slots_.swap(bigger);
    front_ = 0;
  }
  std::vector<T> slots_;  // a power of two in size
  size_t front_ = 0;
  size_t count_ = 0;
};

#endif
