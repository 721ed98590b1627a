// The InfluxDB 2.x JavaScript client (@influxdata/influxdb-client) against
// the HTTP receiver: ping and health, writes in every precision, each form
// of credentials, and a batch with one malformed line that must be reported
// once and not sent again.
//
// Usage: node influx2_client.cjs PORT RUN HOUR MODULES_DIR
'use strict'
const path = require('path')
const [port, run, hourText, modules] = process.argv.slice(2)
const hour = BigInt(hourText)
const {InfluxDB, HttpError} = require(path.join(modules, 'node_modules/@influxdata/influxdb-client'))
const {PingAPI, HealthAPI} = require(path.join(modules, 'node_modules/@influxdata/influxdb-client-apis'))
const url = `http://127.0.0.1:${port}`

function check(cond, what) {
  if (!cond) {
    console.log('FAIL:', what)
    process.exit(1)
  }
  console.log('ok:', what)
}

// Counts the client's attempts at a batch that failed; a resend shows as a
// second one.
function writer(token, precision, failures) {
  const options = {
    flushInterval: 0,
    maxRetries: 3,
    minRetryDelay: 10,
    maxRetryDelay: 50,
    writeFailed: (error, lines, attempt) => {
      if (failures) failures.push({error, attempt})
    },
  }
  return new InfluxDB({url, token, timeout: 30000}).getWriteApi('org', 'bucket', precision, options)
}

async function main() {
  const influx = new InfluxDB({url, token: 't0ken'})
  await new PingAPI(influx).getPing()
  check(true, 'ping')
  const health = await new HealthAPI(influx).getHealth()
  check(health.status === 'pass', 'health: ' + JSON.stringify(health))

  const scale = {ns: 1000000000n, us: 1000000n, ms: 1000n, s: 1n}
  for (const [p, f] of Object.entries(scale)) {
    const w = writer('t0ken', p)
    w.writeRecord(`js_prec,prec=${p},run=${run} value=1 ${hour * f}`)
    await w.close()
    check(true, 'write precision ' + p)
  }
  for (const [form, token] of [['token', 't0ken'], ['userpass', 'metrics:s3cret']]) {
    const w = writer(token, 's')
    w.writeRecord(`js_auth,form=${form},run=${run} value=1 ${hour}`)
    await w.close()
    check(true, 'credentials ' + form)
  }
  {
    const failures = []
    const w = writer('wrong', 's', failures)
    w.writeRecord(`js_auth,form=refused,run=${run} value=1 ${hour}`)
    try {
      await w.close()
      check(false, 'wrong token refused')
    } catch (e) {
      check(e instanceof HttpError && e.statusCode === 401, 'wrong token refused with 401: ' + e)
    }
  }
  const failures = []
  const w = writer('t0ken', 's', failures)
  w.writeRecords([
    `js_batch,line=1,run=${run} value=1 ${hour}`,
    `js_batch,line=2,run=${run} value= ${hour}`,
    `js_batch,line=3,run=${run} value=3 ${hour}`,
  ])
  let error
  try {
    await w.close()
  } catch (e) {
    error = e
  }
  check(error instanceof HttpError && error.statusCode === 400, 'malformed line reported with 400: ' + error)
  check(String(error.message).includes('partial write') && String(error.message).includes('line 2'),
        'the error names the partial write: ' + error.message)
  check(failures.length === 1, 'the batch was sent once, attempts: ' + failures.map((f) => f.attempt).join(','))
}

main().catch((e) => {
  console.log('FAIL:', e && e.stack ? e.stack : e)
  process.exit(1)
})
