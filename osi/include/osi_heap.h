// Heap records of the osi and product modules. Allocation reports failure as
// an empty pointer instead of throwing, so the C interfaces can return none.
#pragma once

#ifdef __cplusplus
#include <memory>
#include <new>
#include <utility>

template <class T, class... Args>
std::unique_ptr<T> osi_make(Args &&...args) {
  return std::unique_ptr<T>(new (std::nothrow) T{std::forward<Args>(args)...});
}

// Takes back a record handed out through a C interface and frees it.
template <class T>
void osi_release(T *record) {
  std::unique_ptr<T> owned(record);
}
#endif
