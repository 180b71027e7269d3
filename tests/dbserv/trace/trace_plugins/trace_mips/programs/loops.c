/* Nested counted loops and a loop whose exit depends on the data. */
static volatile int sink;

int main(void) {
  int sum = 0;
  for (int i = 0; i < 40; i++)
    for (int j = 0; j < i; j++) sum += (i ^ j) & 7;
  unsigned x = 27;
  while (x != 1) x = (x & 1) ? 3 * x + 1 : x / 2;
  sink = sum;
  return 0;
}
