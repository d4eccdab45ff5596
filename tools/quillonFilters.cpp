// Placeholder until the filter report lands.
int main() { return 0; }
