// Placeholder until the record store lands.
int main() { return 0; }
