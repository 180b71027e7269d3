/* Calls through a table of function pointers (jalr). */
static volatile int sink;

static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
static int mul(int a, int b) { return a * b; }
static int pick(int a, int b) { return a > b ? a : b; }

static int (*const operations[])(int, int) = {add, sub, mul, pick};

int main(void) {
  /* The volatile pointer is read back from memory for the call, so the target stays unknown at
     compile time and the call stays indirect. */
  int (*volatile chosen)(int, int);
  int value = 3;
  for (int i = 0; i < 100; i++) {
    chosen = operations[i & 3];
    /* The mask keeps value in 0 to 65535, so mul by at most 99 cannot overflow. */
    value = chosen(value, i) & 0xFFFF;
  }
  sink = value;
  return 0;
}
