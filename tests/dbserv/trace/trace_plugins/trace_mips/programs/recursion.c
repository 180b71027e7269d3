/* Deep and branching recursion: calls and returns through ra. */
static volatile int sink;

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static int ackermann(int m, int n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

int main(void) {
  sink = fib(15) + ackermann(2, 3);
  return 0;
}
