// Checks operations against the published edit schema with a JSON Schema
// validator: node schema_check.mjs <schema.json> <cases.json>, where the cases
// file holds {"valid": [op, ...], "invalid": [op, ...]}. Exits 1 on any miss.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Ajv2020 = require("ajv/dist/2020").default;

const [schemaPath, casesPath] = process.argv.slice(2);
const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
const cases = JSON.parse(readFileSync(casesPath, "utf8"));

const ajv = new Ajv2020({ allErrors: false, allowUnionTypes: true });
for (const format of ["float", "uint8", "uint32"]) {
  ajv.addFormat(format, { type: "number", validate: () => true });
}
const validate = ajv.compile(schema);

let failures = 0;
for (const [expected, ops] of [[true, cases.valid], [false, cases.invalid]]) {
  for (const op of ops) {
    if (validate([op]) !== expected) {
      failures += 1;
      console.log(`${expected ? "refused" : "accepted"}: ${JSON.stringify(op)}`);
    }
  }
}
console.log(`${cases.valid.length + cases.invalid.length - failures} of ${
  cases.valid.length + cases.invalid.length} cases as expected`);
process.exit(failures === 0 ? 0 : 1);
