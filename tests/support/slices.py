"""Slice tables for tests: the host's builder and id-buffer codecs."""

from host.slices import build_slices, class_bitmap, id_buffer, read_ids  # noqa: F401
