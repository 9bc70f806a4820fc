// fdmictl: command line of the operator's tool (placeholder until the
// control client lands).
int main() { return 0; }
