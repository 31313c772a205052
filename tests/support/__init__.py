"""Fixture builders: tries, lexer tables, lazy payloads, slice tables and a reference walk."""
