/* Built with -Os -mbranch-likely: search loops whose back branch is a
   branch-likely with the loop's increment in its delay slot, taken while
   the search goes on and not taken (slot annulled) when it ends. */
static volatile int sink;

__attribute__((noinline)) static int find(const int *a, int key) {
  int i = 0;
  while (a[i] != key) i++;
  return i;
}

static int table[64];

int main(void) {
  for (int i = 0; i < 64; i++) table[i] = (i * 37) & 63;
  int *volatile where = table;
  int total = 0;
  for (int key = 0; key < 64; key++) total += find(where, key);
  sink = total;
  return 0;
}
