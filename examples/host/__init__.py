"""The host's half of the contract: compiles a lark grammar and a BPE vocabulary into the tables
the kernel takes (placeholder, filled in by the compiler)."""
