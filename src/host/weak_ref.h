// Non-owning references that read as null once their target is destroyed.
//
// An object that may be referred to weakly holds a WeakAnchor<T> built with
// its own `this`; WeakRef<T> obtained from the anchor reads as nullptr from
// the moment the anchor (and so the object) is destroyed. Unlike
// std::weak_ptr this works for objects not owned by a shared_ptr and from
// inside constructors. Single-threaded.
#ifndef APPLEMUSIC_HOST_WEAK_REF_H_
#define APPLEMUSIC_HOST_WEAK_REF_H_

#include <memory>

namespace platform {

template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(std::weak_ptr<T*> cell) : cell_(std::move(cell)) {}

  // The target, or nullptr when there never was one or it is gone.
  T* get() const {
    auto cell = cell_.lock();
    return cell ? *cell : nullptr;
  }

 private:
  std::weak_ptr<T*> cell_;
};

template <class T>
class WeakAnchor {
 public:
  explicit WeakAnchor(T* self) : cell_(std::make_shared<T*>(self)) {}
  ~WeakAnchor() { *cell_ = nullptr; }
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;

  WeakRef<T> ref() const { return WeakRef<T>(cell_); }

 private:
  std::shared_ptr<T*> cell_;
};

}  // namespace platform

#endif  // APPLEMUSIC_HOST_WEAK_REF_H_
