"""Real documents for the end-to-end tests: JSON texts of the shapes that turn up in practice, and
programs of the script grammar (examples/grammars/script.lark)."""

import json

_RECORDS = [
    {"id": 1042, "name": "Zoë Ångström", "email": "zoe@example.org", "active": True,
     "roles": ["admin", "editor"], "score": -12.75, "ratio": 6.02e23, "manager": None,
     "address": {"street": "Große Straße 7", "city": "Zürich", "zip": "8001"}},
    {"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [102.0, 0.5]},
         "properties": {"prop0": "value0", "label": "東京タワー"}},
        {"type": "Feature", "geometry": {"type": "LineString",
                                          "coordinates": [[102.0, 0.0], [103.0, 1.0], [104.0, 0.0]]},
         "properties": {"prop1": 0.0, "emoji": "🚀✨"}}]},
    {"name": "veltra-demo", "version": "0.1.0", "private": True,
     "scripts": {"test": "pytest -q", "bench": "python bench/road_bench.py --docs 50"},
     "dependencies": {}, "keywords": []},
]

DOCUMENTS = [
    json.dumps(_RECORDS[0], ensure_ascii=False),
    json.dumps(_RECORDS[1], ensure_ascii=False, indent=2),
    json.dumps(_RECORDS[2], indent="\t"),
    '[{"q": "say \\"hi\\"\\n\\ttab", "path": "C:\\\\dir\\/file", "u": "\\u00e9\\uD83D\\uDE00"},'
    ' 0, -0, 1E+2, 3.5e-7, [], {}, [[[]]], "", false]',
    '\r\n  {"deep": {"deeper": {"deepest": [1, [2, [3, [4]]]]}}, "w":\t"x"}  \n',
]

PROGRAMS = [
    'let total = 0;\n# add the numbers up\nwhile not done do\n  let total = total + step;\nend\n'
    'print total;\n',
    'if true then print "yes"; while false do end end',
    '# only a comment\nlet letter = "let";\nprint (letter + "ter") - 2;  # trailing comment',
    'let printed = false; if printed then let x = 1; end print not printed;\n',
]
