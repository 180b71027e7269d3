// The instances of the splay containers that the support classes share.
#include "ut_splay.h"

#include <type_traits>

// Sets of pointer values use the u64 instance.
static_assert(std::is_same<uintptr_t, u64>::value, "pointer values are not u64");

template class UTSplayTree<UTSplayMapNode<u64, u64>, u64>;
template class UTSplayMap<u64, u64>;
template class UTSplayTree<UTSplaySetNode<u64>, u64>;
template class UTSplaySet<u64>;
template class UTSplayTree<UTSplaySetNode<u32>, u32>;
template class UTSplaySet<u32>;
template class UTSplayTree<UTSplaySetNode<i32>, i32>;
template class UTSplaySet<i32>;
