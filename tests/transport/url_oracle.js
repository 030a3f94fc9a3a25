// Parses each input of a JSON array with Node's WHATWG URL parser (no base)
// and prints one JSON array of results: {ok, href} per input.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((input) => {
  try {
    return {ok: true, href: new URL(input).href};
  } catch (e) {
    return {ok: false};
  }
});
process.stdout.write(JSON.stringify(results));
