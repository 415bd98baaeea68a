#!/usr/bin/env python3
"""Writes web/src/library/geography_tables.ts.

Inputs: the ISO 3166 lists of the iso-codes Debian package (/usr/share/iso-codes/json) and the
population list of the country-json npm package, unpacked (`npm pack country-json@2.3.0`); its
directory is the only argument.
"""
import json
import re
import sys
from pathlib import Path

ISO = Path('/usr/share/iso-codes/json')
OUT = Path(__file__).resolve().parent.parent / 'web/src/library/geography_tables.ts'
# Names the population list spells differently from its own abbreviation list.
ALIASES = {'Cabo Verde': 'CV', 'East Timor': 'TL'}


def uk(code: str) -> str:
    return 'UK' + code[2:] if code.startswith('GB') else code


def main(package: Path) -> None:
    countries = {uk(e['alpha_2']): e.get('common_name', e['name'])
                 for e in json.loads((ISO / 'iso_3166-1.json').read_text())['3166-1']}
    countries['XK'] = 'Kosovo'
    subdivisions = {}
    for entry in json.loads((ISO / 'iso_3166-2.json').read_text())['3166-2']:
        code = uk(entry['code'])
        if re.fullmatch(r'[A-Z]{2}-[A-Z0-9]{1,8}', code):
            subdivisions[code] = entry['name']
    source = package / 'src'
    by_name = {e['country']: e['abbreviation'] for e in json.loads((source / 'country-by-abbreviation.json').read_text())}
    by_name.update(ALIASES)
    population = {}
    for entry in json.loads((source / 'country-by-population.json').read_text()):
        code = by_name.get(entry['country'])
        code = uk(code) if code else None
        if code in countries and entry['population']:
            population[code] = int(entry['population'])
    lines = [
        '// Built-in geography tables: country names (the United Kingdom as "UK", Kosovo as "XK"),',
        '// subdivision labels keyed by code (the United Kingdom\'s under "UK-"), taken from the ISO 3166',
        '// lists of the iso-codes 4.15.0 Debian package, and population by country, taken from the',
        '// country-json 2.3.0 npm package (its figures come from the World Bank\'s population totals).',
        '// Regenerate with tools/geography_tables.py.',
        '',
        '/** Every country, in name order. */',
        'export const COUNTRIES: ReadonlyArray<readonly [code: string, name: string]> = [',
    ]
    for code, name in sorted(countries.items(), key=lambda item: (item[1].casefold(), item[0])):
        lines.append(f'  [{json.dumps(code)}, {json.dumps(name, ensure_ascii=False)}],')
    lines += ['];', '', '/** People per country. */', 'export const POPULATION: Readonly<Record<string, number>> = {']
    lines += [f'  {code}: {count},' for code, count in sorted(population.items())]
    lines += ['};', '', '/** Subdivision labels by code. */', 'export const SUBDIVISIONS: Readonly<Record<string, string>> = {']
    lines += [f'  {json.dumps(code)}: {json.dumps(name, ensure_ascii=False)},' for code, name in sorted(subdivisions.items())]
    lines.append('};')
    OUT.write_text('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main(Path(sys.argv[1]))
