// Entry of the stack probe image (stack_probe.cpp).
int stack_probe(int argc, char **argv);

int main(int argc, char **argv) { return stack_probe(argc, argv); }
