/* A dense switch that the compiler turns into a jump table (jr through a
   loaded address). */
static volatile int sink;

static int step(int op, int value) {
  switch (op) {
    case 0: return value + 1;
    case 1: return value * 3;
    case 2: return value - 7;
    case 3: return value ^ 0x55;
    case 4: return value << 2;
    case 5: return value >> 1;
    case 6: return value | 0x100;
    case 7: return value & 0xFFF;
    case 8: return -value;
    case 9: return value + op;
    default: return value;
  }
}

int main(void) {
  int value = 1;
  for (int i = 0; i < 200; i++) value = step((i * 7) % 12, value);
  sink = value;
  return 0;
}
